// Tolvane Engine: the "GUI server" that turns GUPPI raw recordings into collections.
#include "tolvane/server/engine_main.hpp"

int main(int argc, char** argv) { return tolvane::engine_main(argc, argv); }

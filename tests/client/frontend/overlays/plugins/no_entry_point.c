/* A library named like an overlay plug-in that exports no entry point. Plain C: a C++ library may
   carry unique symbols that keep it mapped after dlclose, and the loader's test checks that this
   one is unloaded again. */
__attribute__((visibility("default"))) int tolvane_test_not_an_overlay(void) { return 1; }

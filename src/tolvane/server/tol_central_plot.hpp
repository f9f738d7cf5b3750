#pragma once
// The decisions of the object view's file plot (TolCentral::show_file_plot in
// tol_central_plot.cpp), kept apart from drawing: which colour fills a recording's box and which
// recording a click lands on. Pure functions of their arguments; any thread, given that the
// records' flags are not being written meanwhile (the catalogue writes them on the GUI thread).
#include <memory>

#include "tolvane/server/job/open_data_archive_file.hpp"

namespace tolvane {

// Which of the plot's colours fills a recording's box.
enum class FileFill { SELECTED, PREVIOUS_JOB, DOWNLOADED, UNSELECTED, NOT_ALLOWED };

// The first that holds of SELECTED (in the next collection), PREVIOUS_JOB, DOWNLOADED, UNSELECTED
// (may be added to the next collection), NOT_ALLOWED.
FileFill file_fill(const OpenDataArchiveFile& file);

// The first recording of `files`, in their order, whose box holds the point: frequency between
// `freq_corners` 0 and 2, time between `time_corners` 0 and 2, bounds included. Null when none.
std::shared_ptr<OpenDataArchiveFile> file_at(const ODAFileSet& files, double frequency_mhz,
                                             double time_s);

}  // namespace tolvane

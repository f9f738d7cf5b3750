/*
 * JobParams' constructors: the default delegates, taking enable_iq from the current settings
 * snapshot.
 */
#include "tolvane/server/job/job_params.hpp"

#include "tolvane/common/settings/config.hpp"

namespace tolvane {

JobParams::JobParams() : JobParams(Config::snapshot()->iq_default) {}

JobParams::JobParams(bool iq_default) : enable_iq(iq_default) {}

}  // namespace tolvane

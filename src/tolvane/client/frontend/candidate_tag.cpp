/*
 * Builds the candidate queue with its own child logger and provides push and is_empty, the only
 * two members here that lock the queue's mutex.
 */
#include "tolvane/client/frontend/candidate_tag.hpp"

#include "tolvane/common/loggers.hpp"

namespace tolvane {

CandidateTagQueue::CandidateTagQueue() : logger(create_child_logger("CandidateTagQueue", "")) {}

void CandidateTagQueue::push(const std::shared_ptr<CandidateTag>& candidate) {
  std::lock_guard lock(mutex);
  candidates.push_back(candidate);
}

bool CandidateTagQueue::is_empty() {
  std::lock_guard lock(mutex);
  return candidates.empty();
}

}  // namespace tolvane

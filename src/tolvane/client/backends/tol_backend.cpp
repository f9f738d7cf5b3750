/*
 * Defines the shared public-backend slot, its mutex, its condition variable and the login request
 * flag.
 */
#include "tolvane/client/backends/tol_backend.hpp"

namespace tolvane {

std::shared_ptr<AwsBackendClient> tol_backend;
std::mutex tol_backend_mutex;
std::condition_variable tol_backend_cv;
std::atomic<bool> tol_backend_login_requested{false};

}  // namespace tolvane

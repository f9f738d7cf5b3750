#pragma once
// The process-wide slot of the public cloud backend. The add-backend dialog fills it when the user
// logs in to a backend named "Tolvane Public" (under backends_mutex, then tol_backend_mutex) and
// broadcasts tol_backend_cv; main empties it at teardown after the window is gone. Readers hold
// tol_backend_mutex only to copy the pointer and call the backend outside it (the GUI thread takes
// the lock too, so no cloud call may run under it): the HTTP and local query workers ask it for
// central digests, the tag code shares tags and reads the user name through it. Waiters use short
// timed waits so that they also notice the window closing.
// tol_backend_login_requested asks the backend views to open the public backend's login page; it
// is raised with an atomic exchange and cleared by the view that opens the page.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "tolvane/client/backends/aws_backend_client.hpp"

namespace tolvane {

extern std::shared_ptr<AwsBackendClient> tol_backend;
extern std::mutex tol_backend_mutex;
extern std::condition_variable tol_backend_cv;
extern std::atomic<bool> tol_backend_login_requested;

}  // namespace tolvane

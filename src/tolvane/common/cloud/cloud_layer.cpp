/*
 * Reference-counts libcurl's global state. The first acquire ignores the broken-pipe signal and
 * calls curl_global_init. Each returned handle's deleter decrements the count, and the release
 * that reaches zero calls curl_global_cleanup.
 */
#include "tolvane/common/cloud/cloud_layer.hpp"

#include <mutex>
#include <stdexcept>

#include <curl/curl.h>

#include "tolvane/common/platform.hpp"

namespace tolvane::cloud {

namespace {

std::mutex g_layer_mutex;
int g_references = 0;

void release_cloud_layer() {
  std::lock_guard lock(g_layer_mutex);
  if (--g_references == 0) curl_global_cleanup();
}

}  // namespace

CloudLayerRef acquire_cloud_layer() {
  {
    std::lock_guard lock(g_layer_mutex);
    if (g_references == 0) {
      // A peer that closes a connection must not kill the process.
      ignore_broken_pipe_signal();
      // If initialisation throws, the count stays at zero, so the next acquire tries again.
      if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        throw std::runtime_error("curl_global_init failed");
      }
    }
    ++g_references;
  }
  // The counter's address serves only as a non-null pointer; the deleter ignores it and just
  // releases one reference.
  return CloudLayerRef(static_cast<void*>(&g_references), [](void*) { release_cloud_layer(); });
}

int cloud_layer_references() {
  std::lock_guard lock(g_layer_mutex);
  return g_references;
}

}  // namespace tolvane::cloud

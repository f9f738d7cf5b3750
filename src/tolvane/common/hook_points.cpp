/*
 * Keeps one handler and its list of point names in a function-local static. hit scans the list
 * linearly and calls the handler only when a handler is set and the name is listed.
 */
#include "tolvane/common/hook_points.hpp"

#include <algorithm>
#include <utility>

namespace tolvane::hook_points {

namespace {

struct Installation {
  Handler handler;
  std::vector<std::string> points;
};

Installation& installation() {
  static Installation the_installation;
  return the_installation;
}

bool armed(std::string_view point) {
  const Installation& i = installation();
  return i.handler && std::find(i.points.begin(), i.points.end(), point) != i.points.end();
}

}  // namespace

void install(Handler handler, std::vector<std::string> points) {
  Installation& i = installation();
  i.handler = std::move(handler);
  // An empty handler also drops the list, so nothing stays armed.
  i.points = i.handler ? std::move(points) : std::vector<std::string>{};
}

void hit(std::string_view point) {
  if (armed(point)) installation().handler(point);
}

}  // namespace tolvane::hook_points

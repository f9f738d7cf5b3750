#include "tolvane/common/ui/texture_upload.hpp"

#include <stdexcept>
#include <thread>
#include <type_traits>

#include <GL/gl.h>

#include "tolvane/common/ui/imgui_utils.hpp"

namespace tolvane::imgui_utils {

static_assert(std::is_same_v<GLuint, unsigned int>);

void delete_texture(unsigned int texture) {
  if (texture == 0 || std::this_thread::get_id() != main_thread_id) return;
  glDeleteTextures(1, &texture);
}

void mat_to_texture(const cv::Mat& image, unsigned int& texture) {
  if (std::this_thread::get_id() != main_thread_id) {
    throw std::runtime_error("mat_to_texture must be called from the main thread");
  }
  if (texture != 0) glDeleteTextures(1, &texture);
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  if (image.type() != CV_8UC4) {
    glBindTexture(GL_TEXTURE_2D, 0);
    throw std::runtime_error("image type must be CV_8UC4");
  }
  // A region's rows lie apart in its parent; GL would read the parent's rows instead.
  const cv::Mat packed = image.isContinuous() ? image : image.clone();
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, packed.cols, packed.rows, 0, GL_RGBA, GL_UNSIGNED_BYTE,
               packed.data);
  glBindTexture(GL_TEXTURE_2D, 0);
}

}  // namespace tolvane::imgui_utils

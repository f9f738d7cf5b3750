#include "tolvane/common/ui/texture_upload.hpp"

#include <stdexcept>
#include <thread>
#include <type_traits>

#include <GL/gl.h>

#include "tolvane/common/ui/imgui_utils.hpp"

namespace tolvane::imgui_utils {

static_assert(std::is_same_v<GLuint, unsigned int>);

namespace {

void disable_blending(const ImDrawList* /*list*/, const ImDrawCmd* /*command*/) {
  glDisable(GL_BLEND);
}

// One triangle of zero area: the rasteriser draws nothing of it, but its command holds elements.
void add_empty_triangle(ImDrawList& list) {
  const ImVec2 at = list.GetClipRectMin();
  const ImVec2 uv = list._Data->TexUvWhitePixel;
  list.PrimReserve(3, 3);
  const auto first = static_cast<ImDrawIdx>(list._VtxCurrentIdx);
  for (int i = 0; i < 3; ++i) {
    list.PrimWriteIdx(static_cast<ImDrawIdx>(first + i));
    list.PrimWriteVtx(at, uv, IM_COL32_WHITE);
  }
}

}  // namespace

void draw_opaque_image(ImTextureID texture, ImVec2 size) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->AddCallback(disable_blending, nullptr);
  ImGui::Image(texture, size, ImVec2(0, 0), ImVec2(1, 1), ImVec4(1, 1, 1, 1), ImVec4(0, 0, 0, 0));
  // The backend sets its own state again, blending included, for what follows.
  list->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
  // When Dear ImGui 1.86 merges a table's column channels it drops a column's last command if it
  // holds no elements, twice over (once in the table, once in the splitter): the empty command
  // after the reset, then the reset itself. Blending would stay off for every window, popup and
  // tooltip drawn later, whose text then shows as solid blocks. A command with elements after the
  // reset keeps it wherever the image lies.
  add_empty_triangle(*list);
}

void delete_texture(unsigned int texture) {
  if (texture == 0 || std::this_thread::get_id() != main_thread_id) return;
  glDeleteTextures(1, &texture);
}

void mat_to_texture(const cv::Mat& image, unsigned int& texture) {
  if (std::this_thread::get_id() != main_thread_id) {
    throw std::runtime_error("mat_to_texture must be called from the main thread");
  }
  // A picture of the texture's size is written into it: no new texture and no new storage for
  // every frame of a pan.
  if (texture != 0 && image.type() == CV_8UC4 && glIsTexture(texture) == GL_TRUE) {
    glBindTexture(GL_TEXTURE_2D, texture);
    GLint width = 0, height = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
    if (width == image.cols && height == image.rows && width > 0 && height > 0) {
      glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
      const cv::Mat packed = image.isContinuous() ? image : image.clone();
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, packed.cols, packed.rows, GL_RGBA, GL_UNSIGNED_BYTE,
                      packed.data);
      glBindTexture(GL_TEXTURE_2D, 0);
      return;
    }
    glBindTexture(GL_TEXTURE_2D, 0);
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

#pragma once
// Puts an image into an OpenGL texture for ImGui::Image. Only the thread that opened the window
// (imgui_utils::main_thread_id) owns the GL context, so only it may call this.
#include <opencv2/core.hpp>

namespace tolvane::imgui_utils {

// Deletes the texture `texture` names (0 names none), makes a new one into `texture` with nearest
// filtering, and uploads `image` (8-bit, 4 channels, RGBA order) as its level 0. A region of a
// larger image is copied first, since GL reads rows tightly packed. Throws std::runtime_error
// "mat_to_texture must be called from the main thread" on any other thread (nothing touched), and
// "image type must be CV_8UC4" for another type (the new texture is then left empty).
// `texture` is a GLuint.
void mat_to_texture(const cv::Mat& image, unsigned int& texture);
// Deletes a texture that mat_to_texture made (0 names none). Main thread only, like it; elsewhere
// it does nothing.
void delete_texture(unsigned int texture);

}  // namespace tolvane::imgui_utils

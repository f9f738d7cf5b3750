#pragma once
// Puts an image into an OpenGL texture for ImGui::Image. Only the thread that opened the window
// (imgui_utils::main_thread_id) owns the GL context, so only it may call this.
#include <imgui.h>
#include <opencv2/core.hpp>

namespace tolvane::imgui_utils {

// Uploads `image` (8-bit, 4 channels, RGBA order) as the level 0 of `texture`: into the texture
// itself when it exists at the image's size, else after deleting it (0 names none) into a new one
// with nearest filtering, whose name `texture` then holds. A region of a larger image is copied
// first, since GL reads rows tightly packed. Throws std::runtime_error "mat_to_texture must be
// called from the main thread" on any other thread (nothing touched), and "image type must be
// CV_8UC4" for another type (the new texture is then left empty).
// `texture` is a GLuint.
void mat_to_texture(const cv::Mat& image, unsigned int& texture);
// Deletes a texture that mat_to_texture made (0 names none). Main thread only, like it; elsewhere
// it does nothing.
void delete_texture(unsigned int texture);
// ImGui::Image of `texture` at `size` (texture coordinates 0 to 1, white tint, no border), drawn
// with blending off: for a picture whose every alpha is 255 it looks the same, and a software
// renderer saves blending every pixel. Draw commands only; the GL work runs when ImGui renders.
void draw_opaque_image(ImTextureID texture, ImVec2 size);

}  // namespace tolvane::imgui_utils

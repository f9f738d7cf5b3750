#pragma once
// A Dear ImGui context without a window: fonts built on the CPU, frames begun and ended by hand,
// and the text ImGui draws captured through its log. For tests of drawing code.
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

class HeadlessImGui {
 public:
  HeadlessImGui() {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(800, 600);
    io.DeltaTime = 1.0f / 60.0f;
  }
  ~HeadlessImGui() { ImGui::DestroyContext(context_); }
  HeadlessImGui(const HeadlessImGui&) = delete;
  HeadlessImGui& operator=(const HeadlessImGui&) = delete;

  // Builds the atlas once the fonts are added (the default font when none was).
  void build_fonts() {
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }

  // Begins a frame with one window of `width` pixels at the top left, logging its text.
  void begin(float width = 600.0f) {
    if (!ImGui::GetIO().Fonts->IsBuilt()) build_fonts();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(width, 580));
    ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    ImGui::LogToBuffer();
  }

  // As begin/end, for drawing code that opens a popup: ending a popup's window ends ImGui's log and
  // drops what the buffer log held, so these log to ImGui's own clipboard, which keeps the text up
  // to the end of the first popup drawn (all of it when none is).
  void begin_through_popup(float width = 600.0f) {
    begin(width);
    ImGui::LogFinish();
    ImGui::SetClipboardText("");
    ImGui::LogToClipboard();
  }
  std::string end_through_popup() {
    if (GImGui->LogEnabled) ImGui::LogFinish();
    ImGui::End();
    ImGui::Render();
    const char* text = ImGui::GetClipboardText();
    return text != nullptr ? text : "";
  }

  // Ends the frame; returns the logged text.
  std::string end() {
    std::string text = GImGui->LogBuffer.c_str();
    ImGui::LogFinish();
    ImGui::End();
    ImGui::Render();
    return text;
  }

 private:
  ImGuiContext* context_ = nullptr;
};

// A stand-in page that hosts the two disk change dialogs the way the disk
// browser does: a full-window panel, the edit dialog's modal and the delete
// confirmation's modal, the answers kept for the test.
#pragma once

#include <imgui.h>

#include <deque>
#include <filesystem>
#include <optional>

#include "disk_edit/disk_edit_dialogs.hpp"
#include "ui/widgets.hpp"

namespace morva::app::test {

// The tests compare drawn text with these values: 64ull << 30 appears as "64.0 GiB" and 4096 as
// "4096 B sectors".
inline disk::LocalDisk dialog_disk() {
  disk::LocalDisk d;
  d.path = "\\\\.\\PhysicalDrive3";
  d.model = "Clone Fixture";
  d.serial = "MV-DIALOG-1";
  d.size_bytes = 64ull << 30;
  d.logical_sector_bytes = 4096;
  return d;
}

// edit and del hold the open dialogs, and an empty optional means closed. confirmed and deleted
// keep the last answer given and are not cleared by draw, so a test can look at them after the
// dialog has gone.
struct DiskDialogHost {
  std::optional<page_parts::DiskExt4EditDialog> edit;
  std::optional<page_parts::DiskFileDeleteDialog> del;
  std::optional<page_parts::DiskExt4EditConfirmed> confirmed;
  std::optional<page_parts::DiskFileDeleteDialog> deleted;
  ui::Language language = ui::Language::English;
  std::deque<std::filesystem::path> folders, files;
  page_parts::AppServices services;

  // Both callbacks capture this, so the host has to stay at one address for as long as its
  // services are used. A copy would still take paths from the first host's queues.
  DiskDialogHost() {
    services.pick_folder_dialog =
        [this](const platform::FileDialogOptions&) -> Result<std::optional<std::filesystem::path>> {
      // With nothing queued the picker succeeds with no path, like a user who cancels. Otherwise
      // each opening takes one path from the front.
      if (folders.empty()) return std::optional<std::filesystem::path>{};
      auto p = folders.front();
      folders.pop_front();
      return std::optional<std::filesystem::path>(p);
    };
    services.open_file_dialog =
        [this](const platform::FileDialogOptions&) -> Result<std::optional<std::filesystem::path>> {
      if (files.empty()) return std::optional<std::filesystem::path>{};
      auto p = files.front();
      files.pop_front();
      return std::optional<std::filesystem::path>(p);
    };
  }

  void draw() {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always);
    ImGui::SetNextWindowSize(display, ImGuiCond_Always);
    const ImGuiWindowFlags fixed = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
    if (ImGui::Begin("###dialog-host", nullptr, fixed)) {
      ui::heading(tr(language, "Browse disk", "Explorar disco"));
      // The answer is stored only in a frame that yields one, so the empty results of later frames
      // do not erase it.
      if (auto c = page_parts::disk_ext4_edit_modal_ui(edit, language, services)) confirmed = std::move(c);
      if (auto d = page_parts::disk_file_delete_modal_ui(del, language)) deleted = std::move(d);
    }
    // ImGui requires End after Begin even when Begin returns false, so this call stays outside the
    // if.
    ImGui::End();
    // Keys are cleared after both modals have been drawn, so one key press acts for one frame.
    // Clearing earlier would hide it from the dialogs.
    ui::frame_keys() = ui::FrameKeys{};
  }
};

}  // namespace morva::app::test

// The folder-pick dialog's zenity arguments: a directory selection starting
// in the given folder (the current one when none), never a save or a filter.
#include <gtest/gtest.h>

#include "platform/file_dialog.hpp"

namespace morva::platform {
namespace {

TEST(FolderDialog, Arguments) {
  FileDialogOptions o;
  o.title = "Morva Clone";
  o.folder = "/home/user/Extracted files";
  o.proposed_name = "ignored";
  o.filters = {{"Disk images", {"dd"}}};
  EXPECT_EQ(file_dialog_pick_folder_arguments(o),
            (std::vector<std::string>{"zenity", "--file-selection", "--directory", "--title=Morva Clone",
                                      "--filename=/home/user/Extracted files/"}));
  EXPECT_EQ(file_dialog_pick_folder_arguments({}),
            (std::vector<std::string>{"zenity", "--file-selection", "--directory", "--filename=./"}));
}

}  // namespace
}  // namespace morva::platform

// The entry of morva-clone-gui: the command-line modes, the elevated start's
// hand-off, the program's services, then the window.
#pragma once

namespace morva::app {

// Returns the process's exit status.
int gui_main(int argc, char** argv);

}  // namespace morva::app

// morva-clone-gui: the window program.
#include "app/command_line.hpp"

int main(int argc, char** argv) { return morva::app::gui_main(argc, argv); }

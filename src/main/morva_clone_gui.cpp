// morva-clone-gui: the window program.
#include "gui_main.hpp"

int main(int argc, char** argv) { return morva::app::gui_main(argc, argv); }

// morva-ssh-helper: the Linux companion program, started over SSH.
#include "helper/helper_main.hpp"

int main(int argc, char** argv) { return morva::helper::helper_main(argc, argv); }

// The helper program's entry: the choice of mode by command line, the USB
// preparation exchange, and the request loop of the protocol mode.
#pragma once

namespace morva::helper {

inline constexpr char kRefusalText[] =
    "morva-ssh-helper accepts no arguments; it uses the versioned stdin/stdout protocol\n";
inline constexpr char kUsbReadyLine[] = "MORVA_USB_PREPARE_READY_V1\n";

// Returns the exit status: 0, 1 on a failure (with its text on stderr), 2 for
// a refused command line.
int helper_main(int argc, char** argv);

}  // namespace morva::helper

// A page whose subsystem is not built yet (the SSH transfers, browsing): its
// face polls nothing, is never busy, has nothing to cancel, and its Setup and
// Progress steps say "This operation is not available yet.". A page folder replaces it once its subsystem lands.
#pragma once

#include "ui/language.hpp"

namespace morva::app {

struct UnbuiltPage {};

inline void page_poll(UnbuiltPage&) {}
inline bool page_busy(const UnbuiltPage&) { return false; }
inline void page_cancel_on_close(UnbuiltPage&) {}

// The notice in place of the page's steps.
void unbuilt_page_ui(ui::Language language);

}  // namespace morva::app

// The local pages' side of the elevation offer: what the setup page and the
// failed-job retry read of the pages, and what their outcome does to them. The
// decisions themselves live in elevation_setup; this file only maps fields.
#pragma once

#include <optional>

#include "elevation/elevation_setup.hpp"
#include "local_pages/local_pages.hpp"

namespace morva::local_pages {

// The pages' current choices as the elevation offer reads them; a selected
// disk is taken only while its index lies inside the inventory.
elevation::ElevationPageSetup elevation_page_setup_from_pages(const LocalPages& page);

// Status message, hand-off flag, re-selection request and inventory start.
void elevation_page_effect_apply(LocalPages& page, const elevation::ElevationPageEffect& effect);

// The setup page's "continue with administrator access".
void local_setup_elevation_request(LocalPages& page);

// The progress step's retry of a failed local job with administrator access.
void local_failed_job_elevation_retry(LocalPages& page, const std::optional<elevation::FailedLocalJob>& job);

}  // namespace morva::local_pages

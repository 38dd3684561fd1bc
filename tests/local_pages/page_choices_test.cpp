// labels: unit
// What each local page keeps for itself: the clone and restore pages choose
// their destinations apart (a refresh and a hand-off give each page back its
// own), a destination list never chooses the current source by itself, and a
// status line shows only on the page whose refusal, answer or job wrote it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "disk_list/disk_cards.hpp"
#include "disk_list/disk_texts.hpp"
#include "local_pages/confirm_dialogs.hpp"
#include "local_pages/elevation_offer.hpp"
#include "local_pages/local_setup_choices.hpp"
#include "local_pages/local_setup_start.hpp"
#include "support/local_disk_records.hpp"

namespace morva::local_pages {
namespace {

using namespace std::chrono_literals;
using ui::OperationKind;

constexpr OperationKind kClone = OperationKind::LocalDiskToLocalDisk;
constexpr OperationKind kImage = OperationKind::LocalDiskToLocalImage;
constexpr OperationKind kRestore = OperationKind::LocalImageToLocalDisk;

// Three verified USB disks with serials of this process (their destination
// locks are free).
std::vector<disk::LocalDisk> usb_disks() {
  const std::string tag = std::to_string(::getpid());
  return {test::usb_disk_record("CHOICE-A-" + tag, "\\\\.\\PhysicalDrive41"),
          test::usb_disk_record("CHOICE-B-" + tag, "\\\\.\\PhysicalDrive42"),
          test::usb_disk_record("CHOICE-C-" + tag, "\\\\.\\PhysicalDrive43")};
}

// A page whose inventory returns `inventory` (the disks in the order the
// test puts them).
struct Pages {
  page_parts::WindowContext window;
  LocalPages page{window};
  std::vector<disk::LocalDisk> inventory = usb_disks();
  Pages() {
    window.event_log = page_parts::event_log_create([] { return std::uint64_t{0}; });
    window.services.inventory = [this]() -> page_parts::InventoryResult {
      return page_parts::InventoryReport{inventory, {}};
    };
    page.local_disks = inventory;
  }
  // One inventory, polled until its result is applied (at most 10 s).
  bool refresh() {
    local_inventory_start(page);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (page.local_inventory_worker.running() && std::chrono::steady_clock::now() < deadline) {
      local_pages_poll(page);
      std::this_thread::sleep_for(1ms);
    }
    return !page.local_inventory_worker.running();
  }
  std::optional<std::string> destination_serial() const {
    auto d = selected_destination(page);
    return d ? d->serial : std::nullopt;
  }
  // What the destination list of the current page does with its own choice.
  std::optional<std::size_t> destination_list_decision() {
    std::optional<std::size_t>* choice = destination_choice(page, window.operation);
    return page_parts::disk_list_decide(page.local_disks, choice ? *choice : std::nullopt,
                                        page.setup.show_all_destination_disks, page_parts::DiskListRole::Destination,
                                        window.language, page_parts::destination_lock_free,
                                        page_parts::disk_protection_text, destination_never_preselected(page))
        .selection;
  }
};

TEST(PageChoices, EachPageKeepsItsOwnDestination) {
  Pages p;
  LocalPages& page = p.page;
  p.window.operation = kClone;
  page.selected_source_disk = 0;
  page.selected_destination_disk = 0;  // a same-disk clone, refused
  setup_start_clone(page);
  EXPECT_EQ(page.local_status_message, "Source and destination must be different disks.");

  // The restore page starts with no destination: the clone's is not its own.
  p.window.operation = kRestore;
  EXPECT_FALSE(selected_destination(page));
  EXPECT_FALSE(elevation_page_setup_from_pages(page).destination_disk);
  EXPECT_EQ(p.destination_list_decision(), std::nullopt) << "three disks listed: nothing is chosen for the user";
  page.selected_restore_destination_disk = 2;
  EXPECT_EQ(p.destination_serial(), page.local_disks[2].serial);
  EXPECT_EQ(elevation_page_setup_from_pages(page).destination_disk->serial, page.local_disks[2].serial);

  // Back on the clone page its own choice is still there, and the image page
  // has no destination disk at all.
  p.window.operation = kClone;
  EXPECT_EQ(p.destination_serial(), page.local_disks[0].serial);
  p.window.operation = kImage;
  EXPECT_FALSE(selected_destination(page));
  EXPECT_EQ(destination_choice(page, kImage), nullptr);

  // A refresh that lists the disks in another order finds each page's own
  // choice again.
  p.window.operation = kClone;
  page.selected_destination_disk = 1;
  std::swap(p.inventory[0], p.inventory[2]);
  ASSERT_TRUE(p.refresh());
  EXPECT_EQ(page.local_disks[*page.selected_source_disk].serial, p.inventory[2].serial);
  EXPECT_EQ(p.destination_serial(), p.inventory[1].serial);
  p.window.operation = kRestore;
  EXPECT_EQ(p.destination_serial(), p.inventory[0].serial);
}

TEST(PageChoices, AHandedOffDestinationGoesToItsOwnPage) {
  struct Case {
    const char* name;
    elevation::ElevationOperation operation;
    OperationKind page;
  } cases[] = {
      {"clone", elevation::ElevationOperation::DiskToDisk, kClone},
      {"restore", elevation::ElevationOperation::ImageToDisk, kRestore},
  };
  for (const Case& c : cases) {
    Pages p;
    p.window.operation = c.page;
    page_parts::ElevationRequest request;
    request.operation = c.operation;
    request.source_disk = page_parts::disk_selection_hint_from_disk(p.inventory[0]);
    request.destination_disk = page_parts::disk_selection_hint_from_disk(p.inventory[1]);
    p.page.pending_reselection_request = request;
    ASSERT_TRUE(p.refresh()) << c.name;
    EXPECT_EQ(p.destination_serial(), p.inventory[1].serial) << c.name;
    for (OperationKind other : {kClone, kRestore}) {
      if (other == c.page) continue;
      EXPECT_FALSE(*destination_choice(p.page, other)) << c.name << ": the other page chose nothing";
    }
  }
}

TEST(PageChoices, TheCurrentSourceIsNeverPreselectedAsADestination) {
  Pages p;
  LocalPages& page = p.page;
  // Only the first disk is listed by default: the others are not verified.
  page.local_disks[1].usb_identity_verified = false;
  page.local_disks[2].usb_identity_verified = false;
  p.window.operation = kClone;
  page.selected_source_disk = 0;
  EXPECT_EQ(p.destination_list_decision(), std::nullopt) << "the only listed disk is the source";
  // Another source: the one listed disk is chosen as before.
  page.selected_source_disk = 1;
  EXPECT_EQ(p.destination_list_decision(), 0u);
  // The restore page neither chooses the disk the clone and image pages read
  // (an image just taken from it is what the page is likely to restore).
  p.window.operation = kRestore;
  page.selected_source_disk = 0;
  EXPECT_EQ(p.destination_list_decision(), std::nullopt);
  page.selected_source_disk.reset();
  EXPECT_EQ(p.destination_list_decision(), 0u);
  // A choice the user made stays, even when it is the source (the start
  // refuses it); only the list's own choice is withheld.
  p.window.operation = kClone;
  page.selected_source_disk = 0;
  page.selected_destination_disk = 0;
  EXPECT_EQ(p.destination_list_decision(), 0u);
  // The source list itself may still choose its only disk.
  page.selected_source_disk.reset();
  EXPECT_EQ(page_parts::disk_list_decide(page.local_disks, std::nullopt, false, page_parts::DiskListRole::Source,
                                         ui::Language::English, page_parts::destination_lock_free,
                                         page_parts::source_eligibility_text, std::nullopt)
                .selection,
            0u);
}

TEST(PageChoices, AStatusLineShowsOnlyOnItsOwnPage) {
  Pages p;
  LocalPages& page = p.page;
  p.window.operation = kClone;
  page.selected_source_disk = 0;
  page.selected_destination_disk = 1;
  setup_start_clone(page);
  ASSERT_TRUE(page.pages.pending_request);
  confirmation_answer_apply(page, *std::exchange(page.pages.pending_request, std::nullopt), false);
  const std::string cancelled = "Operation cancelled; no output was published.";
  ASSERT_TRUE(local_status_shown(page));
  EXPECT_EQ(*local_status_shown(page), cancelled);

  // Neither the image page nor the restore page shows the clone's answer.
  for (OperationKind other : {kImage, kRestore, OperationKind::BrowseDisk}) {
    p.window.operation = other;
    EXPECT_EQ(local_status_shown(page), nullptr) << static_cast<int>(other);
  }
  // A refusal on the image page is the image page's own and replaces it.
  p.window.operation = kImage;
  page.local_disks[0].serial.reset();
  page.setup.image_path = "/srv/out.dd.zstd";
  setup_start_disk_image(page);
  ASSERT_TRUE(local_status_shown(page));
  EXPECT_EQ(*local_status_shown(page), "This source disk is not eligible under the current safety policy.");
  p.window.operation = kClone;
  EXPECT_EQ(local_status_shown(page), nullptr);

  // The saved-disk notice of a hand-off belongs to the handed-off operation,
  // whatever page is shown when the inventory returns.
  Pages q;
  q.window.operation = kImage;
  page_parts::ElevationRequest request;
  request.operation = elevation::ElevationOperation::ImageToDisk;
  disk::LocalDisk gone = q.inventory[0];
  gone.serial = "GONE";
  request.destination_disk = page_parts::disk_selection_hint_from_disk(gone);
  q.page.pending_reselection_request = request;
  ASSERT_TRUE(q.refresh());
  EXPECT_EQ(local_status_shown(q.page), nullptr);
  q.window.operation = kRestore;
  ASSERT_TRUE(local_status_shown(q.page));
  EXPECT_EQ(*local_status_shown(q.page), "A saved disk changed or is unavailable. Select it again before continuing.");

  // A message written without a page (by an older caller) shows everywhere.
  q.page.local_status_message = "plain";
  q.page.local_status_owner.reset();
  q.window.operation = kClone;
  ASSERT_TRUE(local_status_shown(q.page));
  EXPECT_EQ(*local_status_shown(q.page), "plain");
}

}  // namespace
}  // namespace morva::local_pages

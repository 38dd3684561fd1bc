// Two complete saved SSH jobs for the transfer tests: an image job with a
// replacement plan and key authentication, and a disk job with password
// authentication. They are the records of tests/fixtures/transfer/job_image.json
// and job_disk.json.
#pragma once

#include <string>

#include "transfer/ssh_job_config.hpp"

namespace morva::transfer::test_samples {

// Builds fixed job values that tests serialise, store, or copy and alter one field at a time. Both
// functions return a fresh object by value, so a change made in one test does not reach another.
// The folder and image constants are shared by the destination and the replacement plan, which
// keeps the paths of the image job consistent with each other. Their tab, control byte, DEL and
// non-ASCII letter make a writer of these paths deal with escaping and UTF-8.
inline const std::string kFolder = "/srv/back\tups/day\x01one\x7F";
// C3 A9 is the UTF-8 form of one accented letter; the hex escape ends at the dot because a dot is
// no hex digit.
inline const std::string kImage = kFolder + "/\xC3\xA9.img.zst";

// The record of tests/fixtures/transfer/job_image.json.
inline SshJobConfig image_job() {
  SshJobConfig c;
  // Lower-case hex here and upper-case in disk_job, so the pair covers both letter cases of a
  // 32-digit identifier.
  c.id = "0123456789abcdef0123456789abcdef";
  c.endpoint.host = "backup.example.org";
  c.endpoint.port = 2222;
  c.endpoint.username = "operator";
  c.endpoint.auth = PrivateKeyAuth{"/home/op/.ssh/id_ed25519"};
  c.endpoint.known_hosts_path = "/opt/morva/work/known_hosts.json";
  c.endpoint.cipher = SshCipherPreference::Aes256Gcm;
  c.endpoint.ignore_host_key_verification = false;
  c.helper_binary = "/opt/morva/work/helpers/5f3c/morva-ssh-helper";
  c.source.path = "/dev/sdb";
  c.source.size_bytes = 8589934592ull;
  c.source.logical_sector_bytes = 512;
  c.source.model = "Ultra\tDisk\x01\x1B\x7F/\xC3\xA9";
  c.source.serial = "SER-42";
  c.source.source_id = "dev:8:16|wwn-0x5000c500a1b2c3d4";
  c.source.prefix_fingerprint = "3b5d0a9c7e41f2a86d19c0e4b7a2f58e1c6d3b9a0f4e7c2d8b5a1e6f3c0d9b7a";
  ConnectionInfo connection;
  connection.bus = ConnectionBus::Usb;
  connection.usb_speed_kbps = 5000000;
  connection.active_transport = UsbTransport::Uas;
  connection.vendor_id = 0x0781;
  connection.product_id = 0x5583;
  c.source.connection = connection;
  imaging::ReplacementPlan plan;
  plan.consent.parent = kFolder;
  plan.consent.image = kImage;
  // The first text is a suffix to the image path: empty means the image itself, and .meta.ini its
  // companion file.
  plan.consent.entries = {{"", "64769:131:11:1767139200000000000"},
                          {".meta.ini", "64769:132:98:1767139200000000000"}};
  plan.stage_dir = kFolder + "/.morva-stage-1";
  plan.stage_image = kFolder + "/.morva-stage-1/\xC3\xA9.img.zst";
  plan.stage_identity = "64769:140:0:1767139300000000000";
  plan.backup_dir = kFolder + "/.morva-backup-1";
  plan.backup_identity = "64769:141:0:1767139300000000000";
  c.destination = ImageDestination{kImage, imaging::ImageFormat::Zstandard, plan};
  c.block_mib = 8;
  // The values are positional, so they follow the declaration order of the struct's fields.
  c.image_checkpoint = {256, 60, 256, 512, true};
  c.repair_gpt = false;
  c.hash_batches = true;
  c.hash_image = true;
  // 8u << 20 is 8388608 bytes, the same 8 MiB as block_mib above; disk_job pairs 4 with 4u << 20
  // likewise.
  c.transfer = {TransferCompression::Zstd, -3, 8u << 20, true};
  c.source_usb_transport = imaging::UsbTransportPreference::ForceBulk;
  return c;
}

// The record of tests/fixtures/transfer/job_disk.json.
inline SshJobConfig disk_job() {
  SshJobConfig c;
  c.id = "FEDCBA9876543210FEDCBA9876543210";
  c.endpoint.host = "10.0.0.7";
  c.endpoint.port = 22;
  c.endpoint.username = "root";
  c.endpoint.auth = PasswordAuth{};
  c.endpoint.known_hosts_path = "/opt/morva/work/known_hosts.json";
  c.endpoint.cipher = SshCipherPreference::Auto;
  c.endpoint.ignore_host_key_verification = true;
  c.helper_binary = "/opt/morva/helper/morva-ssh-helper";
  c.source.path = "/dev/nvme0n1";
  // 4096000 bytes are exactly 1000 sectors of 4096 bytes.
  c.source.size_bytes = 4096000;
  c.source.logical_sector_bytes = 4096;
  c.source.serial = "NV1";
  c.source.source_id = "dev:259:0";
  c.source.prefix_fingerprint = "A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D4E5F60718293A4B5C6D7E8F90";
  LocalDiskSelection s{"/dev/sdc", 16000000000ull, 4096, "Ext\tDrive \xC3\xA9", "USB-77", ConnectionBus::Usb};
  c.destination = DiskDestination{s};
  c.block_mib = 4;
  c.repair_gpt = true;
  c.hash_batches = false;
  c.hash_image = false;
  c.transfer = {TransferCompression::Lz4, 0, 4u << 20, false};
  c.destination_usb_transport = imaging::UsbTransportPreference::ForceBulk;
  return c;
}

}  // namespace morva::transfer::test_samples

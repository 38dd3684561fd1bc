#include "local_pages/local_setup_choices.hpp"

#include "local_pages/local_setup_start.hpp"

namespace morva::local_pages {
namespace {

std::string requested_text(ui::Language l, CopyMode r, CopyMode w) {
  if (r == CopyMode::Full && w == CopyMode::Full) return tr(l, "Exact", "Exacto");
  if (r == CopyMode::Fast && w == CopyMode::Fast) return tr(l, "Used blocks", "Bloques usados");
  if (r == CopyMode::Full) return tr(l, "Read all, write used blocks", "Leer todo, escribir bloques usados");
  return tr(l, "Read used blocks, write all", "Leer bloques usados, escribir todo");
}

}  // namespace

std::string effective_mode_text(ui::Language l, CopyMode read, CopyMode write) {
  const bool exact = read == CopyMode::Full && write == CopyMode::Full;
  return std::string(tr(l, "Requested", "Solicitado")) + " " + requested_text(l, read, write) + "; " +
         (exact ? tr(l, "actual Full/Full byte-exact mode", "modo efectivo Completo/Completo byte a byte")
                : tr(l, "allocation map unavailable; actual Full/Full",
                     "mapa de asignación no disponible; efectivo Completo/Completo")) +
         ". " +
         tr(l, "Optimized physical-disk copy is unavailable.",
            "La copia optimizada de discos físicos no está disponible.");
}

void image_format_choose(LocalSetup& setup, page_parts::ImageFormat format) {
  if (format == setup.image_format) return;
  setup.image_format = format;
  if (setup.image_path) setup.image_path = page_parts::image_path_with_format_extension(*setup.image_path, format);
}

page_parts::SaveDialogRequest image_save_dialog_request(const LocalPages& page) {
  const ui::Language l = page.window.language;
  const LocalSetup& setup = page.setup;
  page_parts::SaveDialogRequest request;
  const std::filesystem::path current = setup.image_path.value_or(std::filesystem::path("image"));
  request.folder = current.has_parent_path() ? current.parent_path() : std::filesystem::path(".");
  request.proposed_name = page_parts::image_stem_from_path(current, page.window.services.wall_now);
  request.filter_name = tr(l, "Disk image", "Imagen de disco");
  request.filter_pattern = page_parts::image_format_filter_pattern(setup.image_format);
  request.all_files_name = tr(l, "All files", "Todos los archivos");
  return request;
}

void image_save_dialog_answer(LocalPages& page, const Result<std::optional<std::filesystem::path>>& answer) {
  if (!answer) {
    page.pages.dialog_unavailable = answer.error().message();
    return;
  }
  page.pages.dialog_unavailable.reset();
  if (*answer) page.setup.image_path = page_parts::image_path_with_format_extension(**answer, page.setup.image_format);
}

const char* setup_start_text(const LocalPages& page) {
  const ui::Language l = page.window.language;
  switch (page.window.operation) {
    case ui::OperationKind::LocalDiskToLocalDisk: return tr(l, "Start clone", "Iniciar clonación");
    case ui::OperationKind::LocalDiskToLocalImage: return tr(l, "Start creating image", "Iniciar creación de imagen");
    default:
      return page.setup.restore_to_regular_file
                 ? tr(l, "Start restoring image to file", "Iniciar restauración de imagen a archivo")
                 : tr(l, "Start restoring image", "Iniciar restauración de imagen");
  }
}

void setup_start(LocalPages& page) {
  switch (page.window.operation) {
    case ui::OperationKind::LocalDiskToLocalDisk: setup_start_clone(page); return;
    case ui::OperationKind::LocalDiskToLocalImage:
      if (page.setup.use_regular_file_source)
        setup_start_file_image(page);
      else
        setup_start_disk_image(page);
      return;
    case ui::OperationKind::LocalImageToLocalDisk:
      if (page.setup.restore_to_regular_file)
        setup_start_restore_file(page);
      else
        setup_start_restore_disk(page);
      return;
    default: return;
  }
}

}  // namespace morva::local_pages

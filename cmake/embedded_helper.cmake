# The helper program carried inside the client: the built morva-ssh-helper
# becomes a generated assembler source that pulls its bytes in with .incbin
# (g++ 12 has no #embed), compiled into the small library morva_embedded_helper.
# The SSH module links it; only programs that materialise the helper pull the
# object in. Nothing records the helper's size: the symbols mark its ends.
if(TARGET morva_ssh AND TARGET morva-ssh-helper)
  enable_language(ASM)
  set(morva_helper_file ${CMAKE_BINARY_DIR}/morva-ssh-helper)
  set(morva_helper_asm ${CMAKE_BINARY_DIR}/generated/embedded_helper.S)
  file(WRITE ${morva_helper_asm}.in
    "  .section .rodata.morva_embedded_helper,\"a\"\n"
    "  .balign 16\n"
    "  .global morva_embedded_helper_begin\n"
    "morva_embedded_helper_begin:\n"
    "  .incbin \"${morva_helper_file}\"\n"
    "  .global morva_embedded_helper_end\n"
    "morva_embedded_helper_end:\n"
    "  .section .note.GNU-stack,\"\",@progbits\n")
  configure_file(${morva_helper_asm}.in ${morva_helper_asm} COPYONLY)
  add_library(morva_embedded_helper STATIC ${morva_helper_asm})
  set_source_files_properties(${morva_helper_asm} PROPERTIES OBJECT_DEPENDS ${morva_helper_file})
  set_target_properties(morva_embedded_helper PROPERTIES POSITION_INDEPENDENT_CODE ON)
  add_dependencies(morva_embedded_helper morva-ssh-helper)
  target_link_libraries(morva_ssh PUBLIC morva_embedded_helper)
endif()

# The window links Dear ImGui (with its GLFW and OpenGL 3 back ends and the
# FreeType font builder, all in Debian's static libimgui), GLFW, OpenGL and FreeType.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MORVA_IMGUI_DEPS REQUIRED IMPORTED_TARGET glfw3 freetype2 stb)
find_package(OpenGL REQUIRED)
target_include_directories(${target} SYSTEM PUBLIC /usr/include/imgui /usr/include/imgui/backends)
target_link_libraries(${target} PUBLIC imgui PkgConfig::MORVA_IMGUI_DEPS OpenGL::GL ${CMAKE_DL_LIBS})

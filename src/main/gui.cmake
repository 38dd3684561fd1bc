# morva-clone-gui: the window program (Dear ImGui on GLFW and OpenGL 3).
if(TARGET morva_app)
  add_executable(morva-clone-gui ${CMAKE_CURRENT_LIST_DIR}/morva_clone_gui.cpp ${CMAKE_CURRENT_LIST_DIR}/gui_main.cpp)
  target_link_libraries(morva-clone-gui PRIVATE morva_app)
  set_target_properties(morva-clone-gui PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()

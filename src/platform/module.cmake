# The clipboard's Linux backend is an X11 selection owner.
target_link_libraries(morva_platform PUBLIC X11)

# The disk cards cut and pad labels by display width with ICU's character
# properties.
target_link_libraries(morva_disk_list PUBLIC icuuc)

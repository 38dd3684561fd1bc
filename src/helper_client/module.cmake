# No settings of its own: libssh comes with the ssh module, the dependencies
# are named where the module is added (CMakeLists.txt).

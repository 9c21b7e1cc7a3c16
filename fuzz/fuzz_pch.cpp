// Owner of the precompiled header every fuzz target reuses (fuzz/CMakeLists.txt).

// Owner of the precompiled header every test program reuses (cmake/qv_area.cmake).

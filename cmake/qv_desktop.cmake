# Each folder of the shell's GTK-free library (desktop/commands, desktop/events,
# desktop/state) adds its sources to libqvdesktop and builds its tests into
# qv_desktop_<folder>_tests, as the core areas do (cmake/qv_area.cmake).
function(qv_desktop_area name)
  qv_library_area(qvdesktop qv_desktop ${name} qvdesktoptesting)
endfunction()

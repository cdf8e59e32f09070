// The shared library's own translation unit; everything else comes from the
// subsystem archives linked whole into it.

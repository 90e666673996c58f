// What the back-end table test asks of its fake back end.
#pragma once

// Times the back end's close operation ran.
int fake_backend_closed();
// The link type its handles report.
int fake_backend_link_type();
// Puts it into the row "fbcard" (done when the program starts); false if the table has no such row.
bool fake_backend_register();
// Whether it took the row when the program started.
bool fake_backend_registered();

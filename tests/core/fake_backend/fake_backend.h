// What the back-end table test asks of its fake back end.
#pragma once

// Times the back end's close operation ran.
int fake_backend_closed();
// The link type its handles report.
int fake_backend_link_type();

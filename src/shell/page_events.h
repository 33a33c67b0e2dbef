// The shell's page-event sink: each event raised by the core becomes the page
// event script, evaluated in window "main" on the main thread in the order
// the events were raised. Without window "main" an event is dropped.
#pragma once

namespace ktl::page_events {

// Installs the sink (once, from setup). The sink lives for the process.
void install();

}  // namespace ktl::page_events

// Shared set-up of the tests that need a display and a session bus.

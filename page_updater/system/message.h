// The run's message lines on standard output, as printf formats them.
#ifndef CALPAGE_SYSTEM_MESSAGE_H
#define CALPAGE_SYSTEM_MESSAGE_H

// Writes one line (format ends in a newline) to standard output.
[[gnu::format(printf, 1, 2)]] void say(const char* format, ...);

// The same, with reason, when not null, after a colon before the line's
// end.
[[gnu::format(printf, 2, 3)]] void say_because(const char* reason,
                                               const char* format, ...);

#endif

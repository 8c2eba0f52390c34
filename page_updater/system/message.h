// The run's message lines on standard output, as printf formats them.
#ifndef CALPAGE_SYSTEM_MESSAGE_H
#define CALPAGE_SYSTEM_MESSAGE_H

// Writes one line (format ends in a newline) to standard output.
[[gnu::format(printf, 1, 2)]] void say(const char* format, ...);

#endif

// The run's message lines, through the platform's writer.
#include "page_updater/system/message.h"

#include <cstdarg>

#include "page_updater/system/system.h"

void say(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  platform::write_message(format, args);
  va_end(args);
}

// Where text is written: the table writer and the scan write through it,
// the streams and the tests' strings implement it.
#ifndef CALPAGE_TEXT_OUTPUT_H
#define CALPAGE_TEXT_OUTPUT_H

#include <string_view>

// Anything that takes bytes.
class TextOutput {
 public:
  virtual void write(std::string_view text) = 0;

 protected:
  ~TextOutput() = default;
};

#endif

// The one case folding a page's markers know: the letters A to Z.
#ifndef CALPAGE_PAGE_ASCII_H
#define CALPAGE_PAGE_ASCII_H

// c in lower case when it is one of A to Z; every other byte as it is.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

#endif

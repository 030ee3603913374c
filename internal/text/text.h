// Package text owns the small text conventions every message relies on:
// double-quoted escaping, UTF-8 and Unicode white space, ASCII classes and
// case, hexadecimal and percent-encoding, durations and RFC 3339 times. Each
// concern has its own header; this one brings them all.
#pragma once

#include "internal/text/ascii.h"
#include "internal/text/duration.h"
#include "internal/text/hex.h"
#include "internal/text/percent.h"
#include "internal/text/quote.h"
#include "internal/text/rfc3339.h"
#include "internal/text/utf8.h"

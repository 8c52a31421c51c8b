// The input shape of the fuzz targets that take a text: the text up to the
// first zero byte, then optionally a few bytes of parameters.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// Stores the text and up to params_size parameter bytes (zero-padded) and
// returns whether parameters were given at all (the input has a zero byte).
inline bool
split_text_input(const std::uint8_t *data, std::size_t size, std::string *text,
                 unsigned char *params, std::size_t params_size)
{
	const auto *bytes = reinterpret_cast<const char *>(data);
	const void *nul = std::memchr(bytes, '\0', size);
	std::size_t text_len = nul ? static_cast<std::size_t>(static_cast<const char *>(nul) - bytes)
	                           : size;
	text->assign(bytes, text_len);
	std::memset(params, 0, params_size);
	if (nul == nullptr)
		return false;
	std::memcpy(params, bytes + text_len + 1, std::min(params_size, size - text_len - 1));
	return true;
}

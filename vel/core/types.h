#pragma once

namespace NVel
{
	// The framework's machine-width integers: every length, count and position is a mint.
	using mint = long long;
	using umint = unsigned long long;
}

#pragma once

// A socket address record: the address family's type and the socket address that connect takes, built
// from the raw form callers pass (address bytes in network order, then the port as a 16-bit value in
// host order: 6 bytes for IPv4, 18 for IPv6).

#include <cstdint>

#include "vel/core/types.h"
#include "vel/core/containers/unique_pointer.h"

namespace NVel::NNet
{
	class CSocketAddress
	{
	public:
		static constexpr uint32_t mc_Type_IPv4 = 1;
		static constexpr uint32_t mc_Type_IPv6 = 2;
		static constexpr mint mc_RawLength_IPv4 = 6;
		static constexpr mint mc_RawLength_IPv6 = 18;
		static constexpr mint mc_SockAddrLength_IPv4 = 16; // sockaddr_in
		static constexpr mint mc_SockAddrLength_IPv6 = 28; // sockaddr_in6

		using CPointer = NPtr::TCUniquePointer<CSocketAddress>;

		// None when the type and length are not 1 and 6 or 2 and 18.
		static CPointer fs_Create(uint32_t _Type, void const *_pRaw, mint _Length);
		// Refills _pAddress in place when it holds the same type and the raw form is valid; otherwise the
		// old record goes and fs_Create gives the result.
		static CPointer fs_Set(CPointer &&_pAddress, uint32_t _Type, void const *_pRaw, mint _Length);
		// A copy of a socket address of family AF_INET (16 bytes) or AF_INET6 (28 bytes); none otherwise.
		static CPointer fs_FromSockAddr(void const *_pSockAddr, mint _Length);

		static bool fs_IsValidRaw(uint32_t _Type, mint _Length) noexcept
		{
			return (_Type == mc_Type_IPv4 && _Length == mc_RawLength_IPv4) || (_Type == mc_Type_IPv6 && _Length == mc_RawLength_IPv6);
		}

		uint32_t f_GetType() const noexcept
		{
			return m_Type;
		}
		void const *f_GetSockAddr() const noexcept
		{
			return m_SockAddr;
		}
		mint f_GetSockAddrLength() const noexcept
		{
			return m_Type == mc_Type_IPv6 ? mc_SockAddrLength_IPv6 : mc_SockAddrLength_IPv4;
		}
		// The port in host order.
		uint16_t f_GetPort() const noexcept;
		// The raw form (6 or 18 bytes) into o_pRaw, which holds at least 18; returns its length.
		mint f_GetRaw(uint8_t *o_pRaw) const noexcept;

	private:
		void fp_Fill(uint32_t _Type, uint8_t const *_pRaw) noexcept;

		uint32_t m_Type = 0;
		alignas(8) uint8_t m_SockAddr[mc_SockAddrLength_IPv6] = {};
	};
}

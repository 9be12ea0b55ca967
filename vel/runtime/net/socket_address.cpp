/*
 * Translates between the raw form callers hold and the socket address bytes WinSock takes, in both
 * directions. The static functions check their input and hand out a record or an empty pointer;
 * the bytes are then placed by the offsets that fg_GetLayout gives for the type. Reading uses the
 * same offsets the other way, and gives 0 on a record whose type was not set.
 */
#include "vel/runtime/net/socket_address.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstddef>
#include <cstring>

namespace NVel::NNet
{
	namespace
	{
		// Where the two socket address forms keep their parts: family and port sit at the same places.
		struct CLayout
		{
			uint16_t m_Family;
			mint m_AddressOffset;
			mint m_AddressLength;
		};

		static_assert(sizeof(sockaddr_in) == CSocketAddress::mc_SockAddrLength_IPv4);
		static_assert(sizeof(sockaddr_in6) == CSocketAddress::mc_SockAddrLength_IPv6);
		static_assert(offsetof(sockaddr_in, sin_port) == 2 && offsetof(sockaddr_in6, sin6_port) == 2);
		constexpr mint mc_PortOffset = 2;

		// Any type but mc_Type_IPv4 gets the IPv6 layout, so callers must have settled the type
		// first. The address starts at byte 4 for IPv4 and byte 8 for IPv6.
		CLayout fg_GetLayout(uint32_t _Type) noexcept
		{
			if (_Type == CSocketAddress::mc_Type_IPv4)
				return {AF_INET, offsetof(sockaddr_in, sin_addr), 4};
			return {AF_INET6, offsetof(sockaddr_in6, sin6_addr), 16};
		}
	}

	void CSocketAddress::fp_Fill(uint32_t _Type, uint8_t const *_pRaw) noexcept
	{
		CLayout Layout = fg_GetLayout(_Type);
		uint16_t Port;
		memcpy(&Port, _pRaw + Layout.m_AddressLength, 2);
		// The socket address wants network order: port 80 arrives as bytes 50 00 and is stored as
		// 00 50.
		Port = htons(Port);
		m_Type = _Type;
		// Clears the fields the raw form has no value for, such as the IPv6 scope, and what a
		// refill would otherwise leave behind.
		memset(m_SockAddr, 0, sizeof(m_SockAddr));
		memcpy(m_SockAddr, &Layout.m_Family, 2);
		memcpy(m_SockAddr + mc_PortOffset, &Port, 2);
		memcpy(m_SockAddr + Layout.m_AddressOffset, _pRaw, Layout.m_AddressLength);
	}

	auto CSocketAddress::fs_Create(uint32_t _Type, void const *_pRaw, mint _Length) -> CPointer
	{
		if (!fs_IsValidRaw(_Type, _Length) || !_pRaw)
			return {};
		CPointer pAddress = CPointer::fs_Make();
		pAddress->fp_Fill(_Type, static_cast<uint8_t const *>(_pRaw));
		return pAddress;
	}

	auto CSocketAddress::fs_Set(CPointer &&_pAddress, uint32_t _Type, void const *_pRaw, mint _Length) -> CPointer
	{
		CPointer pAddress = static_cast<CPointer &&>(_pAddress);
		if (pAddress && pAddress->m_Type == _Type && fs_IsValidRaw(_Type, _Length) && _pRaw)
		{
			pAddress->fp_Fill(_Type, static_cast<uint8_t const *>(_pRaw));
			return pAddress;
		}
		pAddress.f_Clear();
		return fs_Create(_Type, _pRaw, _Length);
	}

	auto CSocketAddress::fs_FromSockAddr(void const *_pSockAddr, mint _Length) -> CPointer
	{
		if (!_pSockAddr || _Length < mint(sizeof(sockaddr)))
			return {};
		uint16_t Family;
		memcpy(&Family, _pSockAddr, sizeof(Family));
		uint32_t Type;
		mint Needed;
		if (Family == AF_INET)
		{
			Type = mc_Type_IPv4;
			Needed = mc_SockAddrLength_IPv4;
		}
		else if (Family == AF_INET6)
		{
			Type = mc_Type_IPv6;
			Needed = mc_SockAddrLength_IPv6;
		}
		else
			return {};
		// An AF_INET6 address of 16 to 27 bytes passes the first length check and is refused here.
		if (_Length < Needed)
			return {};
		CPointer pAddress = CPointer::fs_Make();
		pAddress->m_Type = Type;
		// Unlike fp_Fill, this keeps the IPv6 flow and scope fields.
		memcpy(pAddress->m_SockAddr, _pSockAddr, Needed);
		return pAddress;
	}

	uint16_t CSocketAddress::f_GetPort() const noexcept
	{
		if (m_Type != mc_Type_IPv4 && m_Type != mc_Type_IPv6)
			return 0;
		uint16_t Port;
		memcpy(&Port, m_SockAddr + mc_PortOffset, 2);
		return ntohs(Port);
	}

	mint CSocketAddress::f_GetRaw(uint8_t *o_pRaw) const noexcept
	{
		if (m_Type != mc_Type_IPv4 && m_Type != mc_Type_IPv6)
			return 0;
		CLayout Layout = fg_GetLayout(m_Type);
		uint16_t Port = f_GetPort();
		memcpy(o_pRaw, m_SockAddr + Layout.m_AddressOffset, Layout.m_AddressLength);
		memcpy(o_pRaw + Layout.m_AddressLength, &Port, 2);
		return Layout.m_AddressLength + 2;
	}
}

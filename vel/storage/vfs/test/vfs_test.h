/*
 * Checks a virtual file system image straight from its bytes and gives tests short ways to write,
 * read and compare files. The checker reads the header, follows the free list, then descends from
 * the root directory through file records, chains and data, claiming each cluster it meets for one
 * owner. A second claim, a wrong digest or a cluster left unclaimed ends the check with a message.
 * The file helpers go through the file system's own calls instead.
 */
#pragma once

// Helpers of the virtual file system tests: an image checker that reads the stream directly (every
// digest, every chain, the free list; each cluster owned exactly once), and small builders.

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vel/storage/memory_ptr_stream.h"
#include "vel/storage/memory_stream.h"
#include "vel/storage/vfs/virtual_fs.h"

namespace NVelVfsTest
{
	using NVel::mint;
	using NVel::umint;
	using CFormat = NVel::NFile::CVirtualFSFormat;

	// The file system with its cluster steps reachable, for the tests that take and give back clusters
	// without a file.
	class CTestVirtualFS : public NVel::NFile::CVirtualFS
	{
	public:
		// A cluster taken here leaves the free list without joining a file, so fg_CheckImage
		// reports it as lost until f_FreeCluster gives it back.
		umint f_GetNewCluster()
		{
			return fp_GetNewCluster();
		}
		void f_FreeCluster(umint _Cluster)
		{
			fp_FreeCluster(_Cluster);
		}
	};

	enum EOwner : int
	{
		// Fresh owner maps are filled with this value: only a cluster still at it can be claimed,
		// and one left at it after the walk is lost.
		EOwner_None = 0,
		EOwner_Header,
		EOwner_Free,
		EOwner_FileRecord,
		EOwner_Chain,
		EOwner_Data
	};

	struct CImageMap
	{
		std::vector<int> m_Owners;
		std::vector<umint> m_FirstChainOf; // per file record cluster: its first chain cluster
	};

	inline std::vector<uint8_t> fg_StreamBytes(NVel::NStream::CBinaryStream &_Stream)
	{
		std::vector<uint8_t> Bytes(size_t(_Stream.f_GetLength()));
		// The position is put back afterwards, so a check in the middle of a test does not move
		// the stream under its user.
		mint Position = _Stream.f_GetPosition();
		_Stream.f_SetPosition(0);
		if (!Bytes.empty())
			_Stream.f_ConsumeBytes(Bytes.data(), mint(Bytes.size()));
		_Stream.f_SetPosition(Position);
		return Bytes;
	}

	// Empty when the image is sound; else what is wrong. The map of owners comes back for mutation.
	inline std::string fg_CheckImage(std::vector<uint8_t> const &_Image, CImageMap *o_pMap = nullptr)
	{
		NVel::NStream::CBinaryStreamMemoryPtr Stream(_Image.data(), mint(_Image.size()));
		CFormat::CRootData Header;
		Header.f_Read(Stream);
		if (!Header.f_Verify())
			return "header digest";
		umint S = Header.m_ClusterSize;
		if (S < 88 || _Image.size() % S != 0)
			return "stream is not whole clusters";
		umint n = _Image.size() / S;
		umint C = CFormat::fs_GetChainCapacity(S);
		std::vector<int> Owners(n, EOwner_None);
		std::vector<umint> FirstChains(n, 0);
		Owners[0] = EOwner_Header;
		std::string Fault;
		auto fClaim = [&](umint _Cluster, int _Owner) -> bool
		{
			// Cluster 0 belongs to the header, so a reference to it is as wrong as one past the
			// end.
			if (_Cluster == 0 || _Cluster >= n)
			{
				Fault = "cluster " + std::to_string(_Cluster) + " out of range";
				return false;
			}
			// This also ends cycles: a free list that runs 5, 6, 5 stops at the second 5 as shared
			// instead of looping forever.
			if (Owners[_Cluster] != EOwner_None)
			{
				Fault = "cluster " + std::to_string(_Cluster) + " shared";
				return false;
			}
			Owners[_Cluster] = _Owner;
			return true;
		};
		auto fAt = [&](umint _Cluster) -> NVel::NStream::CBinaryStreamMemoryPtr
		{
			NVel::NStream::CBinaryStreamMemoryPtr At(_Image.data() + _Cluster * S, mint(S));
			return At;
		};

		umint nFree = 0;
		for (umint Free = Header.m_FreeHead; Free; ++nFree)
		{
			if (!fClaim(Free, EOwner_Free))
				return "free list: " + Fault;
			auto At = fAt(Free);
			CFormat::CFreeClusterRecord Record;
			Record.f_Read(At);
			if (!Record.f_Verify(Free, Header.m_Version))
				return "free record digest at " + std::to_string(Free);
			Free = Record.m_Next;
		}
		if (nFree != Header.m_FreeCount)
			return "free count " + std::to_string(Header.m_FreeCount) + " but " + std::to_string(nFree) + " listed";

		std::function<bool(umint, umint, std::string const &)> fWalk = [&](umint _Cluster, umint _ParentId, std::string const &_Path) -> bool
		{
			if (!fClaim(_Cluster, EOwner_FileRecord))
				return false;
			auto At = fAt(_Cluster);
			CFormat::CFileRecord Record;
			Record.f_Read(At);
			if (!Record.f_Verify(_Cluster, Header.m_Version))
				return Fault = "file record digest of '" + _Path + "'", false;
			// A record carries the identifier of the directory that lists it; the root is walked
			// with 0.
			if (Record.m_DirectoryId != _ParentId)
				return Fault = "directory id of '" + _Path + "'", false;
			FirstChains[_Cluster] = Record.m_FirstChainCluster;
			std::vector<umint> Data;
			umint Expected = 0;
			for (umint Chain = Record.m_FirstChainCluster; Chain;)
			{
				if (!fClaim(Chain, EOwner_Chain))
					return false;
				auto ChainAt = fAt(Chain);
				CFormat::CClusterChainRecord ChainRecord;
				ChainRecord.f_Read(ChainAt, C);
				if (!ChainRecord.f_Verify(Chain, Header.m_Version))
					return Fault = "chain digest of '" + _Path + "'", false;
				// With C at 10, first indexes must run 0, 10, 20, and only the record without a
				// next link may hold fewer than 10 clusters, though never none.
				if (ChainRecord.m_FirstIndex != Expected || (ChainRecord.m_Next && ChainRecord.m_Count != C) || ChainRecord.m_Count == 0)
					return Fault = "chain shape of '" + _Path + "'", false;
				for (umint i = 0; i < ChainRecord.m_Count; ++i)
				{
					if (!fClaim(ChainRecord.m_Clusters[i], EOwner_Data))
						return false;
					Data.push_back(ChainRecord.m_Clusters[i]);
				}
				Expected += C;
				Chain = ChainRecord.m_Next;
			}
			umint L = Record.m_Length;
			umint Least = (L + S - 1) / S;
			// One spare cluster is allowed when the length ends on a cluster boundary. With S at
			// 512, 1000 bytes need exactly 2 clusters, 1024 bytes may own 2 or 3, and an empty
			// file 0 or 1.
			umint Most = L / S + 1 > Least ? L / S + 1 : Least;
			if (Data.size() < Least || Data.size() > Most)
				return Fault = "'" + _Path + "' owns " + std::to_string(Data.size()) + " clusters for " + std::to_string(L) + " bytes", false;
			// Content is parsed only for records with nonzero flags, which are taken as
			// directories.
			if (Record.m_Flags == 0)
				return true;
			std::vector<uint8_t> Content(static_cast<size_t>(L));
			// Data[i / S] stays in bounds because the cluster count was checked against Least
			// above. The last copy is cut short: 1000 bytes with S at 512 copy 512, then 488.
			for (umint i = 0; i < L; i += S)
				memcpy(Content.data() + i, _Image.data() + Data[i / S] * S, size_t(L - i < S ? L - i : S));
			NVel::NStream::CBinaryStreamMemoryPtr ContentStream(Content.data(), mint(Content.size()));
			CFormat::CDirectory Directory;
			Directory.f_Read(ContentStream);
			if (ContentStream.f_GetPosition() != mint(L))
				return Fault = "directory '" + _Path + "' is not exactly its length", false;
			if (!(Directory.f_ComputeDigest(_Cluster, Header.m_Version) == Directory.m_Digest))
				return Fault = "directory digest of '" + _Path + "'", false;
			for (auto const &Entry : Directory.m_Entries)
			{
				std::string Name = Entry.m_Name.f_GetStrEncoded().f_GetStr();
				if (!fWalk(Entry.m_Cluster, Directory.m_Identifier, _Path.empty() ? Name : _Path + "/" + Name))
					return false;
			}
			return true;
		};
		if (!fWalk(Header.m_RootCluster, 0, ""))
			return Fault;
		for (umint i = 1; i < n; ++i)
		{
			if (Owners[i] == EOwner_None)
				return "cluster " + std::to_string(i) + " lost";
		}
		// The map is filled only for a sound image; after a fault the caller's map stays as it
		// was.
		if (o_pMap)
		{
			o_pMap->m_Owners = Owners;
			o_pMap->m_FirstChainOf = FirstChains;
		}
		return {};
	}

	// Sees only what has reached the stream: changes in a dirty cluster that the cache has not
	// written back are not part of the checked bytes.
	inline std::string fg_CheckImage(NVel::NStream::CBinaryStream &_Stream, CImageMap *o_pMap = nullptr)
	{
		return fg_CheckImage(fg_StreamBytes(_Stream), o_pMap);
	}

	// The i >> 8 term keeps neighbouring 256-byte blocks from being equal: with seed 1, byte 0 is
	// 7 and byte 256 is 8, so swapped clusters can be told apart.
	inline std::vector<uint8_t> fg_Pattern(size_t _Length, unsigned _Seed)
	{
		std::vector<uint8_t> Bytes(_Length);
		for (size_t i = 0; i < _Length; ++i)
			Bytes[i] = uint8_t((i * 131 + _Seed * 7 + (i >> 8)) & 0xFF);
		return Bytes;
	}

	// An empty vector still opens the file for writing and closes it, just without a write.
	inline void fg_WriteFile(NVel::NFile::CVirtualFS &_FS, char const *_pPath, std::vector<uint8_t> const &_Bytes)
	{
		NVel::NFile::CVirtualFS::CFile File;
		File.f_Open(_FS, _pPath, NVel::NFile::CVirtualFS::mc_Open_Write);
		if (!_Bytes.empty())
			File.f_Write(_Bytes.data(), _Bytes.size());
		File.f_Close();
	}

	// A failed read returns two marker bytes, so that a comparison does not take it for an empty
	// file.
	inline std::vector<uint8_t> fg_ReadAll(NVel::NFile::CVirtualFS &_FS, char const *_pPath)
	{
		NVel::NContainer::TCVector<uint8_t> Bytes;
		if (!_FS.f_ReadFile(_pPath, Bytes))
			return {0xDE, 0xAD};
		return std::vector<uint8_t>(Bytes.f_GetArray(), Bytes.f_GetArray() + Bytes.f_GetLen());
	}

	inline std::vector<std::string> fg_Strings(NVel::NContainer::TCVector<NVel::NStr::CMStr> const &_Names)
	{
		std::vector<std::string> Result;
		for (auto const &Name : _Names)
			Result.push_back(Name.f_GetStrEncoded().f_GetStr());
		return Result;
	}

	template <typename t_CFunction>
	std::string fg_FileError(t_CFunction &&_Function)
	{
		try
		{
			_Function();
		}
		catch (NVel::NFile::CExceptionFile const &_Exception)
		{
			return _Exception.f_GetMessage();
		}
		return "<none>";
	}
}

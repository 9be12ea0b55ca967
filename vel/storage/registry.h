#pragma once

// The registry: a tree of string-keyed nodes with string values, the in-memory form of the registry
// text (read by registry_reader.cpp, written by registry_writer.cpp). A tree is its root node, whose own
// key and value never appear in a text.
//
// Children form one ordered set: by key (code point order across widths, case-sensitive) and then by
// sequence, the number a child took from its parent's counter when it was made. Equal keys are allowed
// and keep their creation order; a key lookup always yields the first of them. The set is an intrusive
// AVL tree whose links live in the children; a node owns its children.
//
// Two key kinds: Multi (key only) and Preserve (also where the node was read, whether key and value were
// quoted, and the text around it in seven formatting slots, so a text read and written again keeps its
// comments and line structure). The two trees in use are CRegistryPreserve and CRegistryMulti.
//
// A tree takes no lock. Every walk is iterative (parent links and in-order successors), so a deep tree
// costs no stack.

#include <cstdint>

#include "vel/core/containers/avl_tree.h"
#include "vel/core/containers/map.h"
#include "vel/core/containers/str_order.h"
#include "vel/core/types.h"
#include "vel/str/mstr.h"
#include "vel/str/str.h"

namespace NVel::NStream
{
	class CBinaryStream;
}

namespace NVel::NRegistry
{
	using NStr::CMStr;

	// The line-and-quotes word of a Preserve node.
	inline constexpr uint32_t mc_RegistryLineMask = 0x3FFFFFFFu;
	inline constexpr uint32_t mc_RegistryKeyQuoted = 0x40000000u;
	inline constexpr uint32_t mc_RegistryValueQuoted = 0x80000000u;

	// Formatting slots of a Preserve node (see registry_reader.cpp for what each holds).
	enum ERegistrySlot : int
	{
		ERegistrySlot_BeforeKey = 0,
		ERegistrySlot_KeyValue = 1,
		ERegistrySlot_AfterValue = 2,
		ERegistrySlot_BeforeOpen = 3,
		ERegistrySlot_AfterOpen = 4,
		ERegistrySlot_BeforeClose = 5,
		ERegistrySlot_AfterClose = 6,
		ERegistrySlot_Count = 7
	};

	// The registry's whitespace: backspace, tab, line feed, carriage return and space (not 11 or 12).
	constexpr bool fg_IsRegistryWhitespace(uint32_t _Char) noexcept
	{
		return _Char == 32 || _Char == 9 || _Char == 10 || _Char == 13 || _Char == 8;
	}

	// Units of one width that are not terminated: a path component compared in place.
	template <typename t_CChar>
	struct TCRegistryKeySpan
	{
		t_CChar const *m_pText;
		mint m_Length;
	};

	// The children's order: keys by code point across widths, and a key against a path component.
	struct CRegistryKeyCompare : NStr::CMStrCompare
	{
		using NStr::CMStrCompare::operator();

		template <typename t_CChar>
		int64_t operator()(CMStr const &_Key, TCRegistryKeySpan<t_CChar> const &_Span) const noexcept
		{
			return _Key.f_VisitText([&](auto const *_pKey) -> int64_t {
				for (mint i = 0;; ++i)
				{
					uint32_t Key = NStr::NPrivate::fg_UnitCodePoint(_pKey[i]);
					if (i == _Span.m_Length)
						return Key == 0 ? 0 : 1;
					if (Key == 0)
						return -1;
					uint32_t Span = NStr::NPrivate::fg_UnitCodePoint(_Span.m_pText[i]);
					if (Key != Span)
						return Key < Span ? -1 : 1;
				}
			});
		}
	};

	template <typename t_CKey>
	struct TCRegistryKeyStrMulti
	{
		static constexpr bool mc_bPreserve = false;

		t_CKey m_Key;
		uint32_t m_Sequence = 0;
		uint32_t m_NextSequence = 0;

	protected:
		void fp_CopyKeyData(TCRegistryKeyStrMulti const &_Other)
		{
			m_Key = _Other.m_Key;
		}
	};

	template <typename t_CKey, typename t_CSource, typename t_CSlot>
	struct TCRegistryKeyStrPreserve
	{
		static constexpr bool mc_bPreserve = true;

		t_CKey m_Key;
		uint32_t m_Sequence = 0;
		uint32_t m_NextSequence = 0;
		t_CSource m_SourceName;
		uint32_t m_LineAndQuotes = 0;
		t_CSlot m_Slots[ERegistrySlot_Count];
		uint8_t m_SlotMask = 0; // bit n: slot n present even when empty

		t_CSource const &f_GetSourceName() const noexcept
		{
			return m_SourceName;
		}
		void f_SetSourceName(t_CSource const &_Name)
		{
			m_SourceName = _Name;
		}
		uint32_t f_GetLine() const noexcept
		{
			return m_LineAndQuotes & mc_RegistryLineMask;
		}
		// Keeps the quote flags; a line above 30 bits keeps its low 30 bits.
		void f_SetLine(uint32_t _Line) noexcept
		{
			m_LineAndQuotes = (m_LineAndQuotes & ~mc_RegistryLineMask) | (_Line & mc_RegistryLineMask);
		}
		bool f_IsKeyQuoted() const noexcept
		{
			return m_LineAndQuotes & mc_RegistryKeyQuoted;
		}
		bool f_IsValueQuoted() const noexcept
		{
			return m_LineAndQuotes & mc_RegistryValueQuoted;
		}
		void f_SetKeyQuoted(bool _bQuoted) noexcept
		{
			m_LineAndQuotes = _bQuoted ? (m_LineAndQuotes | mc_RegistryKeyQuoted) : (m_LineAndQuotes & ~mc_RegistryKeyQuoted);
		}
		void f_SetValueQuoted(bool _bQuoted) noexcept
		{
			m_LineAndQuotes = _bQuoted ? (m_LineAndQuotes | mc_RegistryValueQuoted) : (m_LineAndQuotes & ~mc_RegistryValueQuoted);
		}
		t_CSlot const &f_GetSlot(int _iSlot) const noexcept
		{
			return m_Slots[_iSlot];
		}
		bool f_HasSlot(int _iSlot) const noexcept
		{
			return m_SlotMask & (1u << _iSlot);
		}
		uint8_t f_GetSlotMask() const noexcept
		{
			return m_SlotMask;
		}
		// Stores the text and marks the slot present.
		void f_SetSlot(int _iSlot, t_CSlot const &_Text)
		{
			m_Slots[_iSlot] = _Text;
			m_SlotMask |= uint8_t(1u << _iSlot);
		}
		void f_SetSlotPresent(int _iSlot) noexcept
		{
			m_SlotMask |= uint8_t(1u << _iSlot);
		}

	protected:
		void fp_CopyKeyData(TCRegistryKeyStrPreserve const &_Other)
		{
			m_Key = _Other.m_Key;
			m_SourceName = _Other.m_SourceName;
			m_LineAndQuotes = _Other.m_LineAndQuotes;
			for (int i = 0; i < ERegistrySlot_Count; ++i)
				m_Slots[i] = _Other.m_Slots[i];
			m_SlotMask = _Other.m_SlotMask;
		}
	};

	template <typename t_CKeyKind, typename t_CValue = CMStr>
	class TCRegistry : public t_CKeyKind
	{
	public:
		using CKeyKind = t_CKeyKind;
		using CValue = t_CValue;
		static constexpr bool mc_bPreserve = t_CKeyKind::mc_bPreserve;

		class CChildIterator;

		// A root with empty key and value and no children.
		TCRegistry() noexcept
		{
		}
		// A new root holding copies of the node's data and deep copies of its children, in their order.
		TCRegistry(TCRegistry const &_Other);
		// Data copied (the node keeps its sequence and is re-placed in its parent under the new key); the
		// children are replaced by deep copies numbered afresh. The source may be anywhere, this node's own
		// subtree included.
		TCRegistry &operator=(TCRegistry const &_Other);
		// Data copied; the children are replaced by the other's own children, which keep their sequences.
		TCRegistry &operator=(TCRegistry &&_Other);
		// Leaves the parent's child set, then destroys the subtree.
		~TCRegistry();

		// ---------------------------------------------------------------------------------------------
		// The node

		CMStr const &f_GetKey() const noexcept
		{
			return this->m_Key;
		}
		// Re-places the node in its parent's order; it keeps its sequence.
		void f_SetKey(CMStr const &_Key);
		t_CValue &f_GetValue() noexcept
		{
			return m_Value;
		}
		t_CValue const &f_GetValue() const noexcept
		{
			return m_Value;
		}
		void f_SetValue(t_CValue const &_Value)
		{
			m_Value = _Value;
		}
		uint32_t f_GetSequence() const noexcept
		{
			return this->m_Sequence;
		}
		uint32_t f_GetNextSequence() const noexcept
		{
			return this->m_NextSequence;
		}
		TCRegistry *f_GetParent() const noexcept
		{
			return m_pParent;
		}
		bool f_HasChildren() const noexcept
		{
			return NContainer::TCAVLLinkForm<NContainer::CAVLLink>::fs_GetPtr(m_ChildRoot) != nullptr;
		}
		mint f_CountChildren() const noexcept;

		// ---------------------------------------------------------------------------------------------
		// Lookups ("/" separates levels; empty components are ordinary empty keys)

		// The value at the path below this node, or the default.
		t_CValue const &f_GetValue(CMStr const &_Path, t_CValue const &_Default) const;

		// Preserve: the node at the path, or null with the first missing component in o_pMissing.
		// Multi: the first child whose key equals the text exactly.
		TCRegistry *f_FindChild(CMStr const &_Path, CMStr *o_pMissing = nullptr);
		TCRegistry const *f_FindChild(CMStr const &_Path, CMStr *o_pMissing = nullptr) const
		{
			return const_cast<TCRegistry *>(this)->f_FindChild(_Path, o_pMissing);
		}

		// Flag clear: the node at the path, missing components created. Flag set: a new node for the last
		// component, those before it found or created.
		TCRegistry &f_FindOrCreateChild(CMStr const &_Path, bool _bForceNew = false);

		// Multi: the first child with the key (no path), or a new one when missing or forced.
		TCRegistry &f_AddChild(CMStr const &_Key, bool _bForceNew = false)
			requires(!mc_bPreserve);
		// Multi: the first child with the key, made when missing, gets the value.
		TCRegistry &f_SetChildValue(CMStr const &_Key, t_CValue const &_Value)
			requires(!mc_bPreserve);

		// Preserve: appends copies of the other's children (nothing is matched with existing ones).
		// Multi: unites each child of the other with the first child of its key, whose value it takes.
		// Keys are taken whole: a "/" in a key is no path here.
		void f_Merge(TCRegistry const &_Other);

		// Destroys every child.
		void f_DeleteAllChildren();

		// ---------------------------------------------------------------------------------------------
		// Walking the children

		// The first child in order and the next sibling (in-order successor in the parent's set); null at
		// the end. O(log n) per step and no memory, so whole-tree walks need no stack.
		TCRegistry *f_GetFirstChild() const noexcept;
		TCRegistry *f_GetNextSibling() const noexcept;

		CChildIterator f_GetChildIterator() const;
		// Positioned at the first child with the key, or at the end. Walk on and stop at the first child
		// whose key differs.
		template <typename t_CName>
		CChildIterator f_FindFirstChild(t_CName const &_Key) const;

		CChildIterator begin() const;
		CChildIterator end() const;

		// ---------------------------------------------------------------------------------------------
		// Text (registry_reader.cpp, registry_writer.cpp)

		// Every entry point first destroys the children; a failure throws the plain framework exception
		// "CException" and leaves the nodes made so far.
		void f_ParseStr(CMStr const &_Text);
		// With a source name: line breaks inside quotes are accepted, messages name the source, and this
		// node takes the name and line 0.
		void f_ParseStr(CMStr const &_Text, NStr::CStr const &_SourceName)
			requires(mc_bPreserve);
		// The stream from its position to its end, decoded by its byte-order mark.
		void f_ParseStream(NStream::CBinaryStream &_Stream)
			requires(mc_bPreserve);
		void f_ParseFile(NStream::CBinaryStream &_Stream, NStr::CStr const &_SourceName)
			requires(mc_bPreserve);

		// The text of all children (this node's own key and value are not written).
		CMStr f_GenerateStr() const;

		// ---------------------------------------------------------------------------------------------
		// Tests: null when the subtree is sound (child sets ordered and balanced, parent links right,
		// sequences unique among siblings and below the parent's counter).
		char const *f_GetInvariantFault() const;

	private:
		t_CValue m_Value;
		NContainer::CAVLLink m_Link;
		umint m_ChildRoot = 0;
		TCRegistry *m_pParent = nullptr;

		using CChildTraits = NContainer::TCNamedChildTraits<&TCRegistry::m_Link, &TCRegistry::m_Key, &TCRegistry::m_Sequence, CRegistryKeyCompare>;
		using CChildTree = NContainer::TCAVLTree<CChildTraits>;
		using CForm = NContainer::TCAVLLinkForm<NContainer::CAVLLink>;

		static TCRegistry *fs_FromLink(NContainer::CAVLLink const *_pLink) noexcept
		{
			return const_cast<TCRegistry *>(CChildTraits::fs_Child(_pLink));
		}

		// A new last child with the key, sequence from this node's counter.
		TCRegistry &fp_CreateChild(CMStr const &_Key);
		void fp_CopyNodeData(TCRegistry const &_Other);
		// Appends deep copies of the other's children, numbered from this node's counter.
		void fp_AppendCopies(TCRegistry const &_Other);
		// Pre-order over the other's subtree: each node's counterpart comes from _fTarget(target parent,
		// source node), and the node's children go below that counterpart.
		template <typename tf_FTarget>
		void fp_Mirror(TCRegistry const &_Other, tf_FTarget &&_fTarget);
		// Moves every child of the other under this node, in order, numbered from this node's counter.
		void fp_AdoptChildrenRenumbered(TCRegistry &_Other);
		template <typename t_CChar>
		TCRegistry *fp_FindSpanChild(t_CChar const *_pText, mint _Start, mint _End) const;
		template <typename t_CChar>
		TCRegistry &fp_FindOrCreatePath(CMStr const &_Path, t_CChar const *_pText, mint _Length, bool _bForceNew);
		bool fp_SharesTreeWith(TCRegistry const &_Other) const noexcept;

	public:
		class CChildIterator
		{
		public:
			CChildIterator() = default;

			bool f_IsValid() const noexcept
			{
				return m_Iterator.f_IsValid();
			}
			explicit operator bool() const noexcept
			{
				return m_Iterator.f_IsValid();
			}
			TCRegistry &f_GetNode() const noexcept
			{
				return *fs_FromLink(m_Iterator.f_GetNode());
			}
			TCRegistry &operator*() const noexcept
			{
				return f_GetNode();
			}
			TCRegistry *operator->() const noexcept
			{
				return &f_GetNode();
			}
			void f_Next() noexcept
			{
				m_Iterator.f_Next();
			}
			CChildIterator &operator++() noexcept
			{
				m_Iterator.f_Next();
				return *this;
			}
			bool operator!=(CChildIterator const &) const noexcept
			{
				return m_Iterator.f_IsValid();
			}

		private:
			friend class TCRegistry;
			typename CChildTree::CIterator m_Iterator;
		};
	};

	template <typename t_CKeyKind, typename t_CValue>
	typename TCRegistry<t_CKeyKind, t_CValue>::CChildIterator TCRegistry<t_CKeyKind, t_CValue>::f_GetChildIterator() const
	{
		CChildIterator Iterator;
		Iterator.m_Iterator.f_Begin(&m_ChildRoot);
		return Iterator;
	}

	template <typename t_CKeyKind, typename t_CValue>
	template <typename t_CName>
	typename TCRegistry<t_CKeyKind, t_CValue>::CChildIterator TCRegistry<t_CKeyKind, t_CValue>::f_FindFirstChild(t_CName const &_Key) const
	{
		CChildIterator Iterator;
		NContainer::fg_FindFirstChildIterator<CChildTraits>(Iterator.m_Iterator, &m_ChildRoot, _Key);
		return Iterator;
	}

	template <typename t_CKeyKind, typename t_CValue>
	typename TCRegistry<t_CKeyKind, t_CValue>::CChildIterator TCRegistry<t_CKeyKind, t_CValue>::begin() const
	{
		return f_GetChildIterator();
	}

	template <typename t_CKeyKind, typename t_CValue>
	typename TCRegistry<t_CKeyKind, t_CValue>::CChildIterator TCRegistry<t_CKeyKind, t_CValue>::end() const
	{
		return CChildIterator();
	}

	using CRegistryPreserve = TCRegistry<TCRegistryKeyStrPreserve<CMStr, CMStr, CMStr>, CMStr>;
	using CRegistryMulti = TCRegistry<TCRegistryKeyStrMulti<CMStr>, CMStr>;

	extern template class TCRegistry<TCRegistryKeyStrPreserve<CMStr, CMStr, CMStr>, CMStr>;
	extern template class TCRegistry<TCRegistryKeyStrMulti<CMStr>, CMStr>;

	// Appends one key or value, bare when it can be read back as it is, else quoted with escapes; a
	// token with line feeds is cut into quoted pieces joined by a backslash, a line break and the line
	// prefix (whitespace standing for what precedes the token on its output line).
	void fg_WriteRegistryToken(CMStr const &_Token, CMStr &io_Output, bool _bForceQuote, CMStr const &_LinePrefix);
}

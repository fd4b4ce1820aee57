// What a packed executable shows of itself, on the host: the digest, version texts and the
// version-information resource, resource trees written and read back (also damaged ones),
// icon files, manifests, and the defaults taken from the main program.
#include "executable/identity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "image/image_format.h"
#include "image/image_writer.h"
#include "image/sha256.h"
#include "pack/pack_test_support.h"
#include "pack_core.h"

namespace {

using namespace packtest;

// Feeds the data in pieces of the given size, so that callers can compare different splits of one
// input. `piece` must not be 0, or the loop would never advance. Empty data makes no update call
// at all, and finish alone has to give the digest.
std::string sha256_hex(const std::string& data, size_t piece) {
  pack::Sha256 digest;
  for (size_t at = 0; at < data.size(); at += piece) {
    // The last piece may be shorter: 65 bytes in pieces of 64 are fed as 64 and 1.
    digest.update(reinterpret_cast<const uint8_t*>(data.data()) + at,
                  std::min(piece, data.size() - at));
  }
  std::array<uint8_t, 32> value = digest.finish();
  return pack::hex_digits(value.data(), value.size());
}

TEST(Sha256, KnownVectorsWhateverThePieces) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [data, expected] : vectors) {
    // SHA-256 works on blocks of 64 bytes, so the sizes lie just below, at and just above a block,
    // with single bytes and many blocks at once as the extremes.
    for (size_t piece : {size_t(1), size_t(7), size_t(63), size_t(64), size_t(65), size_t(4096)}) {
      EXPECT_EQ(sha256_hex(data, piece), expected) << data.size() << " bytes in " << piece;
    }
  }
  // Lengths around the padding boundary: 55 bytes fit one block with the length, 56 do not.
  for (size_t length : {55, 56, 63, 64, 119, 120}) {
    // The padding adds one byte and an 8-byte length: 55 + 9 fills a block of 64 exactly, while 56
    // + 9 spills into a second. 119 and 120 are the same edge one block later.
    std::string data = noise(length, static_cast<uint32_t>(length));
    // There is no published value for this noise, so feeding it byte by byte has to agree with
    // feeding it in one call.
    EXPECT_EQ(sha256_hex(data, 1), sha256_hex(data, length)) << length;
  }
}

// A null expectation means the text is refused. Missing numbers count as 0, and leading zeros do
// not mean octal: "007.010" is 7.10.0.0. 99999999999 does not even fit 32 bits, so it must be
// refused rather than wrapped.
TEST(VersionNumbers, OneToFourNumbersEachAtMost65535) {
  const std::pair<std::string, const char*> cases[] = {
      {"1", "1.0.0.0"},         {"1.2", "1.2.0.0"},
      {"1.2.3.4", "1.2.3.4"},   {"65535.0.0.65535", "65535.0.0.65535"},
      {"007.010", "7.10.0.0"},  {"65536", nullptr},
      {"1.2.3.4.5", nullptr},   {"", nullptr},
      {"1..2", nullptr},        {"1.", nullptr},
      {".1", nullptr},          {"1.2 ", nullptr},
      {"v1", nullptr},          {"1.2.3.4 (beta)", nullptr},
      {"99999999999", nullptr}, {"1.-2", nullptr}};
  for (const auto& [text, expected] : cases) {
    uint64_t numbers = 0;
    bool parsed = pack::parse_version_numbers(text, &numbers);
    EXPECT_EQ(parsed, expected != nullptr) << "'" << text << "'";
    // Asks for both, because a text taken against expectation has already failed above and has no
    // expected string to compare with.
    if (parsed && expected != nullptr) {
      EXPECT_EQ(pack::version_numbers_text(numbers), expected) << text;
    }
  }
}

// What is encoded must decode to the same values, and no truncated or altered form may make the
// decoder throw.
TEST(VersionInfoResource, RoundTripsAndSurvivesEveryCut) {
  pack::VersionInfo info;
  info.has_fixed = true;
  info.file_version = 0x0001000200030004ull;
  // 65535.0.0.1: the largest first number, which would show up a sign or shift error at the top of
  // the 64 bits.
  info.product_version = 0xFFFF000000000001ull;
  // The texts are UTF-8 here and UTF-16 in the resource. The umlauts and the box, which takes a
  // surrogate pair, check the conversion both ways.
  info.strings = {{"CompanyName", "\xC3\x84rger & S\xC3\xB6hne"},
                  {"FileDescription", "Tool"},
                  {"LegalCopyright", ""},  // left out
                  {"ProductName", "\xF0\x9F\x93\xA6 Box"}};
  pack::Bytes bytes = pack::encode_version_info(info);
  EXPECT_EQ(bytes.size() % 2, 0u);
  // The first 16-bit word of version information is the length of the whole block, header
  // included, so it has to equal the size of the bytes.
  EXPECT_EQ(pack::load_u16(bytes, 0), bytes.size());
  pack::VersionInfo back;
  std::string why;
  ASSERT_TRUE(pack::decode_version_info(bytes, &back, &why)) << why;
  EXPECT_EQ(back.file_version, info.file_version);
  EXPECT_EQ(back.product_version, info.product_version);
  EXPECT_EQ(back.text("CompanyName"), info.strings[0].second);
  EXPECT_EQ(back.text("ProductName"), info.strings[3].second);
  // Four strings went in, but the empty one is not written, so three come back.
  EXPECT_EQ(back.strings.size(), 3u);

  // Whatever is cut off or damaged, reading stays within the bytes and never throws.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    pack::Bytes shorter(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
    // The result is ignored on purpose: some cuts and some flipped bytes may still decode. An
    // exception would fail the test.
    pack::decode_version_info(shorter, &back, &why);
    pack::Bytes damaged = bytes;
    // Flipping the eight bits guarantees a different value at this position, whatever stood there.
    damaged[cut] ^= 0xFF;
    pack::decode_version_info(damaged, &back, &why);
  }
  pack::Bytes junk = to_vector("definitely not version information");
  EXPECT_FALSE(pack::decode_version_info(junk, &back, &why));
}

// ---- resource trees ----

pack::Resource resource(uint32_t type, pack::ResourceKey name, uint32_t language,
                        const std::string& data) {
  // A key is a number or a text; an empty text means that the number counts. The type is always
  // given as a number here.
  return {{type, u""}, std::move(name), language, 0, to_vector(data)};
}

// The level is put in unchecked, so tests can also ask for one that does not exist, such as
// "root". The length of the result depends only on the level, which lets a listing of sizes
// predict it.
std::string manifest_with(const std::string& level) {
  return "<?xml version=\"1.0\"?>\n<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\">\n"
         "<trustInfo><security><requestedPrivileges>\n<requestedExecutionLevel level=\"" +
         level +
         "\" uiAccess=\"false\"/>\n</requestedPrivileges></security></trustInfo>\n"
         "</assembly>\n";
}

// A one-image icon file; `bitmap` picks the kind of image it holds.
std::string icon_file(const std::string& image) {
  // An icon file starts with a 6-byte header and has 16 bytes for each image; with a single entry
  // the image data begins at byte 22.
  std::string file(6 + 16, '\0');
  // Byte 2 holds the type, 1 for icons (2 would be a cursor), and byte 4 the number of images.
  // Bytes 6 and 7 are width and height, 10 the planes and 12 the bits per pixel.
  file[2] = 1;
  file[4] = 1;
  file[6] = 16;
  file[7] = 16;
  file[10] = 1;
  file[12] = 32;
  // The length and position of the image go into the entry at bytes 14 and 18. memcpy writes them
  // in the host's byte order, which is the file's order on a little-endian machine.
  uint32_t size = static_cast<uint32_t>(image.size()), offset = 22;
  std::memcpy(&file[14], &size, 4);
  std::memcpy(&file[18], &offset, 4);
  return file + image;
}
// Begins with 40, the size of a bitmap header, as a little-endian number. The length is spelled
// out because the literal contains zero bytes, which would otherwise end it after one character.
std::string bitmap_image() { return std::string("\x28\0\0\0", 4) + noise(100, 5); }

// The resources are listed out of order on purpose. Windows expects entries sorted: types by
// number, names with text before numbered ones, languages ascending.
TEST(ResourceTree, WrittenInTheLoadersOrderAndReadBack) {
  std::vector<pack::Resource> resources = {
      resource(16, {1, u""}, 1033, "version"),
      resource(14, {7, u""}, 1033, "group seven"),
      resource(14, {0, u"APPICON"}, 1033, "named group"),
      resource(3, {2, u""}, 1033, noise(3000, 1)),
      resource(3, {1, u""}, 0, "image one, neutral"),
      resource(3, {1, u""}, 1031, "image one, German"),
      resource(24, {1, u""}, 1033, manifest_with("asInvoker")),
  };
  // The stub has one section of its own; the tree goes into a second one added behind it.
  pack::Bytes exe = pack::with_resources(fake_stub(), resources);
  // Reproducible: the same resources in any order give the same bytes.
  std::vector<pack::Resource> shuffled(resources.rbegin(), resources.rend());
  EXPECT_EQ(pack::with_resources(fake_stub(), shuffled), exe);

  std::vector<pack::Resource> back;
  std::string why;
  // An empty list of types asks for everything.
  ASSERT_TRUE(pack::read_resources(exe, {}, &back, &why)) << why;
  std::vector<std::string> order;
  // Flattens each resource to "type/name/language=size", so that order and keys can be compared at
  // once. Any name with text prints as APPICON, the one such name in this tree.
  for (const pack::Resource& r : back) {
    order.push_back(std::to_string(r.type.id) + "/" +
                    (r.name.text.empty() ? std::to_string(r.name.id) : "APPICON") + "/" +
                    std::to_string(r.language) + "=" + std::to_string(r.data.size()));
  }
  // Sizes identify the contents: "image one, neutral" has 18 bytes and "image one, German" 17, so
  // swapped languages would show.
  EXPECT_EQ(order,
            (std::vector<std::string>{
                "3/1/0=18", "3/1/1031=17", "3/2/1033=3000", "14/APPICON/1033=11", "14/7/1033=11",
                "16/1/1033=7", "24/1/1033=" + std::to_string(manifest_with("asInvoker").size())}));
  // The 3000 bytes of noise are compared in full, since the listing above only proved their
  // length.
  EXPECT_EQ(back[2].data, resources[3].data);
  // With a filter, the two groups of type 14 remain. `back` still held seven resources, so a count
  // of 2 also shows that the output is replaced and not appended to.
  ASSERT_TRUE(pack::read_resources(exe, {14}, &back, &why));
  EXPECT_EQ(back.size(), 2u);

  // The new section is the last one, and the resource directory points at it.
  pack::PeLayout layout;
  ASSERT_TRUE(pack::read_pe_layout(exe, &layout, &why));
  ASSERT_EQ(layout.sections.size(), 2u);
  // Data directories start 112 bytes into the PE32+ optional header and take 8 bytes each, so 16
  // more reach entry 2, the resources.
  EXPECT_EQ(pack::load_u32(exe, layout.optional + 112 + 16), layout.sections[1].virtual_address);
  EXPECT_EQ(exe.size(), layout.sections[1].raw_pointer + layout.sections[1].raw_size);
}

// Each kind of damage has to end in a stated reason and an empty result, however the offsets are
// bent.
TEST(ResourceTree, DamageIsReportedAndTheWalkStaysBounded) {
  pack::Bytes exe = pack::with_resources(
      fake_stub(), {resource(14, {1, u""}, 1033, "group"), resource(3, {1, u""}, 1033, "icon")});
  pack::PeLayout layout;
  std::string why;
  ASSERT_TRUE(pack::read_pe_layout(exe, &layout, &why));
  // Offsets inside a resource tree count from the start of the root directory, which is the start
  // of the section here.
  uint64_t root = layout.sections[1].raw_pointer;
  // A directory has a 16-byte header and then entries of 8 bytes: the key, and at +4 the offset.
  // Sorted order makes this entry the one for type 3.
  uint64_t first_entry = root + 16;
  struct Damage {
    const char* what;
    std::function<void(pack::Bytes*)> apply;
    const char* reason;
  };
  // The high bit of an offset marks a subdirectory, the other 31 bits its place. 0x80000000
  // therefore leads back to the root: it is read as the names, then as the languages, where
  // another directory is not allowed. The fixed depth of three levels ends the loop.
  const Damage cases[] = {
      {"subdirectory outside the section",
       [&](pack::Bytes* b) { pack::store_u32(b, first_entry + 4, 0x80000000u | 0x7FFFFF00u); },
       "outside the file's sections"},
      {"type pointing at data", [&](pack::Bytes* b) { pack::store_u32(b, first_entry + 4, 0x40); },
       "points at data"},
      {"type pointing back at the root",
       [&](pack::Bytes* b) { pack::store_u32(b, first_entry + 4, 0x80000000u); },
       "language entry points at a directory"},
      {"entry count beyond the section",
       [&](pack::Bytes* b) { pack::store_u16(b, root + 14, 0xFFFF); }, "outside"},
      {"data outside the file",
       [&](pack::Bytes* b) {
         // The first data entry follows the four directory tables of this small tree.
         uint64_t data_entry = root + 16 + 2 * 8 + 2 * (16 + 8) + 2 * (16 + 8);
         // 16 + 16 + 48 + 48 puts this entry 128 bytes after the root. Its first field is an
         // address in the loaded program, not an offset in the tree, and this one lies beyond both
         // sections.
         pack::store_u32(b, data_entry, 0x7FFF0000u);
       },
       "data lies outside"},
  };
  for (const Damage& c : cases) {
    // Each case starts from the intact file, so the damage does not add up.
    pack::Bytes damaged = exe;
    c.apply(&damaged);
    std::vector<pack::Resource> back;
    EXPECT_FALSE(pack::read_resources(damaged, {}, &back, &why)) << c.what;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
    // Resources read before the damage was met must not be handed out as if they were complete.
    EXPECT_TRUE(back.empty()) << c.what;
  }

  // Directories whose many entries all share one subdirectory: 300 names times 300 languages
  // are far too many paths to walk, in a section of a few kilobytes.
  const uint32_t n = 300;
  // With no resources the writer still adds its section, which is then filled by hand with a tree
  // that the writer itself would not produce.
  pack::Bytes wide = pack::with_resources(fake_stub(), {});
  ASSERT_TRUE(pack::read_pe_layout(wide, &layout, &why));
  // Refers into `layout`, not into `wide`, so it stays valid while `wide` is resized. Reading the
  // layout again would invalidate it.
  const pack::PeSection& section = layout.sections[1];
  uint64_t at = section.raw_pointer;
  // Offsets from the root: the names start at 24, the languages at 24 + 2416 = 2440, the data
  // entry at 2440 + 2416 = 4856.
  uint32_t names = 16 + 8, languages = names + 16 + 8 * n, data = languages + 16 + 8 * n;
  uint32_t size = data + 16 + 8;
  // 4856 + 24 is 4880 bytes, rounded up to whole file blocks of 0x200: 5120.
  wide.resize(at + (size + 0x1FF) / 0x200 * 0x200, 0);
  // Section header fields: the size in memory at +8 and in the file at +16. Left at their old
  // values, they would put the new tables outside the section, and the reader would stop for that
  // reason instead.
  pack::store_u32(&wide, section.header + 8, size);
  pack::store_u32(&wide, section.header + 16, static_cast<uint32_t>(wide.size() - at));
  // The number of numbered entries stands at +14 of a directory; the count of named ones at +12
  // stays 0.
  pack::store_u16(&wide, at + 14, 1);
  pack::store_u32(&wide, at + 16, pack::RESOURCE_ICON);
  pack::store_u32(&wide, at + 20, 0x80000000u | names);
  pack::store_u16(&wide, at + names + 14, n);
  pack::store_u16(&wide, at + languages + 14, n);
  for (uint32_t i = 0; i < n; ++i) {
    pack::store_u32(&wide, at + names + 16 + 8 * i, i + 1);
    // Each name leads to the one languages directory and each language to the one data entry, so
    // 4880 bytes describe 300 * 300 = 90,000 resources.
    pack::store_u32(&wide, at + names + 16 + 8 * i + 4, 0x80000000u | languages);
    pack::store_u32(&wide, at + languages + 16 + 8 * i, i + 1);
    pack::store_u32(&wide, at + languages + 16 + 8 * i + 4, data);
  }
  // A data entry holds an address in the loaded program, so the section's address is added, unlike
  // in the offsets above. It names the 8 zero bytes right behind the entry.
  pack::store_u32(&wide, at + data, static_cast<uint32_t>(section.virtual_address + data + 16));
  pack::store_u32(&wide, at + data + 4, 8);
  std::vector<pack::Resource> back;
  EXPECT_FALSE(pack::read_resources(wide, {}, &back, &why));
  EXPECT_EQ(why, "the tree has too many entries");
  EXPECT_TRUE(back.empty());
  // The same tree with 30 by 30 paths is read whole.
  pack::store_u16(&wide, at + names + 14, 30);
  // Lowering the counts is enough: entries beyond the first 30 stay in the bytes but are no longer
  // reached.
  pack::store_u16(&wide, at + languages + 14, 30);
  EXPECT_TRUE(pack::read_resources(wide, {}, &back, &why)) << why;
  EXPECT_EQ(back.size(), 900u);
}

// Budgets count the work a tree asks for, not only its entries: the texts it makes the reader
// copy, and the sections each lookup would scan.
TEST(ResourceTree, HostileTreesCostBoundedWork) {
  // An empty `why` expects the tree to be read; otherwise it is the complete reason, and
  // `resources` is 0.
  struct Case {
    const char* what;
    pack::Bytes file;
    const char* why;  // "" when the tree is read
    size_t resources;
  };
  // The trees are built by a function that receives the section's address, because data entries
  // need it. The first row asks for 4096 * 65,535, about 268 million units, from a single text,
  // and the second for 60 * 60,000 = 3.6 million. The third stays at 16,000 and must still be
  // read, so that the limit does not hit ordinary programs.
  const Case cases[] = {
      {"4,096 names that all name one text of 65,535 units",
       stub_with_tree([](uint32_t rva) { return one_text_tree(rva, 14, 4096, 65535, 1); }),
       "the tree's names are too long", 0},
      {"one long name that 60 languages carry",
       stub_with_tree([](uint32_t rva) { return one_text_tree(rva, 14, 1, 60000, 60); }),
       "the tree's names are too long", 0},
      {"16 names of 1,000 units",
       stub_with_tree([](uint32_t rva) { return one_text_tree(rva, 14, 16, 1000, 1); }), "", 16},
      {"65,000 named types behind 65,000 empty sections",
       stub_with_tree([](uint32_t) { return wide_root_tree(65000); }, 65000), "", 0},
  };
  for (const Case& c : cases) {
    std::vector<pack::Resource> back;
    std::string why;
    EXPECT_EQ(pack::read_resources(c.file, {}, &back, &why), *c.why == 0) << c.what;
    EXPECT_EQ(why, c.why) << c.what;
    EXPECT_EQ(back.size(), c.resources) << c.what;
  }
  std::vector<std::string> warnings;
  // The same refusal seen from the packer: no exception, but one warning that says what the packed
  // program will lack.
  pack::read_program_facts(cases[0].file, "main.exe", &warnings);
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "'main.exe': its resources cannot be read (the tree's names are too "
                          "long); packed without its icon, version information and execution "
                          "level"});
}

TEST(ResourceTree, OneResourceForEachTypeNameAndLanguage) {
  // Written: the first of several with one key.
  pack::Bytes exe = pack::with_resources(
      fake_stub(), {resource(3, {1, u""}, 1033, "first"), resource(3, {1, u""}, 1031, "German"),
                    resource(3, {1, u""}, 1033, "second")});
  std::vector<pack::Resource> back;
  std::string why;
  ASSERT_TRUE(pack::read_resources(exe, {}, &back, &why)) << why;
  // Three were given, two share type, name and language, so two remain. 1031 sorts before 1033,
  // which puts "first" at index 1.
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(to_string(back[1].data), "first");

  // Read from a main program: the first is kept, with a warning.
  pack::Bytes program =
      stub_with_tree([](uint32_t rva) { return one_text_tree(rva, 24, 1, 3, 3); });
  std::vector<std::string> warnings;
  pack::read_program_facts(program, "main.exe", &warnings);
  // Three entries carry the same key, yet the expected list holds a single warning for them.
  EXPECT_EQ(warnings,
            std::vector<std::string>{"'main.exe': its resources hold type 24, name 'AAA', language "
                                     "1033 more than once; the first is kept"});
}

TEST(Manifest, FindsTheRequestedLevelInTheFormsWritersUse) {
  // An empty level means that none was found. 'xlevel' and 'requestedExecutionLevels' guard
  // against matching part of a name. A comment that is never closed hides the rest of the text,
  // and a value without its closing quote counts as no value.
  const std::pair<std::string, std::string> cases[] = {
      {manifest_with("requireAdministrator"), "requireAdministrator"},
      {"<requestedExecutionLevel uiAccess='false' level = 'highestAvailable'/>",
       "highestAvailable"},
      {"<ms_asmv2:requestedExecutionLevel level=\"asInvoker\"></ms_asmv2:requestedExecutionLevel>",
       "asInvoker"},
      {"<requestedExecutionLevel xlevel=\"no\" level=\"asInvoker\"/>", "asInvoker"},
      {"<requestedPrivileges/><!-- requestedExecutionLevel level=\"x\" -->", ""},
      // Only elements count: comments, CDATA and processing instructions may mention one.
      {"<!-- <requestedExecutionLevel level=\"requireAdministrator\"/> -->\n"
       "<requestedExecutionLevel level=\"asInvoker\"/>",
       "asInvoker"},
      {"<![CDATA[<requestedExecutionLevel level='requireAdministrator'/>]]>"
       "<requestedExecutionLevel level='highestAvailable'/>",
       "highestAvailable"},
      {"<?note <requestedExecutionLevel level='requireAdministrator'/>?>", ""},
      {"<!-- <requestedExecutionLevel level='requireAdministrator'/>", ""},
      {"<requestedExecutionLevels level='asInvoker'/>", ""},
      {"<requestedExecutionLevel uiAccess=\"false\"/>", ""},
      {"<requestedExecutionLevel level=\"unterminated/>", ""},
      {"", ""},
  };
  for (const auto& [manifest, level] : cases) {
    EXPECT_EQ(pack::manifest_execution_level(manifest), level) << manifest;
  }
}

// ---- icons ----

TEST(IconFile, BecomesOneGroupAndItsImagesOrIsRefusedWithAReason) {
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + noise(50, 2);
  std::vector<pack::Resource> icons = pack::icons_from_file(to_vector(icon_file(png)));
  // The group comes first and its images after it, unlike read_resources, which sorts images (type
  // 3) before groups (type 14).
  ASSERT_EQ(icons.size(), 2u);
  EXPECT_EQ(icons[0].type.id, pack::RESOURCE_GROUP_ICON);
  // In a group an entry takes 14 bytes instead of the file's 16: the 4-byte file position gives
  // way to a 2-byte image number. That number is at +12 of the entry and the image's length at +8.
  EXPECT_EQ(icons[0].data.size(), 6u + 14u);
  EXPECT_EQ(pack::load_u16(icons[0].data, 6 + 12), 1u);  // names image 1
  EXPECT_EQ(pack::load_u32(icons[0].data, 6 + 8), png.size());
  EXPECT_EQ(icons[1].type.id, pack::RESOURCE_ICON);
  EXPECT_EQ(to_string(icons[1].data), png);

  std::string good = icon_file(bitmap_image());
  // `good` has 22 + 104 = 126 bytes. Cut to 14 it ends inside its entry; with 125 the entry is
  // whole but the image lacks its last byte, so the reason has to name the image.
  const std::pair<std::string, std::string> bad[] = {
      {"", "not an icon file"},
      {"GIF89a.....", "not an icon file"},
      {std::string("\0\0\2\0\1\0", 6) + good.substr(6), "not an icon file"},  // a cursor
      {std::string("\0\0\1\0\0\0", 6), "without images"},
      {good.substr(0, 14), "cut short"},
      {good.substr(0, good.size() - 1), "image 1 of the icon file lies outside the file"},
      {icon_file(noise(100, 3)), "neither a PNG image nor a bitmap"},
  };
  for (const auto& [file, reason] : bad) {
    try {
      pack::icons_from_file(to_vector(file));
      // Reached only if nothing was thrown. EXPECT_THROW would not show the message, which is what
      // tells the reasons apart.
      ADD_FAILURE() << reason << ": accepted";
    } catch (const pack::PackError& error) {
      EXPECT_NE(std::string(error.what()).find(reason), std::string::npos) << error.what();
    }
  }
}

// An icon file whose entries name the bytes at the given offsets after the table, `size` each.
std::string icon_file_naming(const std::vector<uint32_t>& offsets, uint32_t size,
                             const std::string& images) {
  // Sized before the loop, since the positions written there count from the end of the full table.
  pack::Bytes table(6 + 16 * offsets.size(), 0);
  pack::store_u16(&table, 2, 1);
  pack::store_u16(&table, 4, static_cast<uint32_t>(offsets.size()));
  for (size_t i = 0; i < offsets.size(); ++i) {
    table[6 + 16 * i] = 16;
    pack::store_u32(&table, 6 + 16 * i + 8, size);
    // Turns an offset among the images into a position in the file: with two entries the table has
    // 38 bytes, so offset 4 is stored as 42.
    pack::store_u32(&table, 6 + 16 * i + 12, static_cast<uint32_t>(table.size() + offsets[i]));
  }
  return to_string(table) + images;
}

TEST(IconFile, RepeatedImagesAreHeldOnceAndOverlappingOnesRefused) {
  std::string image = bitmap_image();
  // 8000 entries naming the same bytes. Copying the image for each would multiply a small file by
  // thousands.
  std::vector<pack::Resource> icons = pack::icons_from_file(to_vector(icon_file_naming(
      std::vector<uint32_t>(8000, 0), static_cast<uint32_t>(image.size()), image)));
  ASSERT_EQ(icons.size(), 2u);
  EXPECT_EQ(icons[0].data.size(), 6u + 14u * 8000u);
  // The last of the 8000 entries still names image 1, so the group keeps its full length while the
  // image is stored once.
  EXPECT_EQ(pack::load_u16(icons[0].data, 6 + 14 * 7999 + 12), 1u);
  EXPECT_EQ(to_string(icons[1].data), image);

  // Offsets 0 and 4 both begin with the PNG mark, and 96 bytes from either end within the 100
  // bytes. Nothing but the overlap is left to object to.
  std::string png = std::string("\x89PNG\x89PNG", 8) + noise(92, 4);
  try {
    pack::icons_from_file(to_vector(icon_file_naming({0, 4}, 96, png)));
    ADD_FAILURE() << "overlapping images were accepted";
  } catch (const pack::PackError& error) {
    EXPECT_STREQ(error.what(), "image 2 of the icon file overlaps another image");
  }
}

// ---- defaults from the main program ----

// A main program with the given resources (built on the test stub, which any PE reader takes).
pack::Bytes program_with(const std::vector<pack::Resource>& resources) {
  return pack::with_resources(fake_stub(), resources);
}

pack::Resource version_resource(const pack::VersionInfo& info) {
  // Stored as number 1 in language 1033, the same key that the tests above use for version
  // information.
  return {{pack::RESOURCE_VERSION, u""}, {1, u""}, 1033, 0, pack::encode_version_info(info)};
}

// First a program with everything in order, then one kind of damage at a time, then a tree that
// cannot be read, and last files that are no Windows programs. Damage costs the packed program its
// looks, never the run.
TEST(ProgramFacts, VersionIconsAndLevelOrAWarningWhenDamaged) {
  pack::VersionInfo own;
  own.has_fixed = true;
  own.file_version = 0x0002000100000007ull;
  own.strings = {{"CompanyName", "Own Co"}, {"ProductName", "Own Product"}};
  // A group with one entry: the 6-byte header, 12 filler bytes, and 5 as the number of the image.
  // The explicit lengths keep the zero bytes of the literals.
  std::string group =
      std::string("\0\0\1\0\1\0", 6) + std::string(12, '\1') + std::string("\5\0", 2);
  // Image 6 belongs to no group, so it has to be dropped while image 5 is kept.
  std::vector<pack::Resource> resources = {
      version_resource(own), resource(14, {0, u"MAIN"}, 1033, group),
      resource(3, {5, u""}, 1033, bitmap_image()), resource(3, {6, u""}, 1033, "unused image"),
      resource(24, {1, u""}, 1033, manifest_with("requireAdministrator"))};
  std::vector<std::string> warnings;
  pack::ProgramFacts facts =
      pack::read_program_facts(program_with(resources), "main.exe", &warnings);
  EXPECT_TRUE(warnings.empty());
  EXPECT_TRUE(facts.has_version);
  EXPECT_EQ(facts.version.text("CompanyName"), "Own Co");
  EXPECT_EQ(facts.execution_level, "requireAdministrator");
  ASSERT_EQ(facts.icons.size(), 2u);  // the group and the one image it names
  EXPECT_EQ(facts.icons[0].name.text, u"MAIN");
  EXPECT_EQ(facts.icons[1].name.id, 5u);

  struct Damage {
    const char* what;
    std::vector<pack::Resource> resources;
    std::string warning;
  };
  // '\11' is octal, so that group asks for image 9, which its program does not have. The texts are
  // searched for within the warning and may be fragments.
  const Damage damaged[] = {
      {"group names a missing image",
       {resource(14, {1, u""}, 1033,
                 std::string("\0\0\1\0\1\0", 6) + std::string(12, '\1') + std::string("\11\0", 2))},
       "'main.exe': its icons are damaged (an icon group names an image it does not carry); "
       "packed without its icon"},
      {"group cut short", {resource(14, {1, u""}, 1033, "\0\0\1\0\3\0")}, "its icons are damaged"},
      {"version damaged",
       {resource(16, {1, u""}, 1033, "junk")},
       "its version information is damaged"},
      {"unknown level",
       {resource(24, {1, u""}, 1033, manifest_with("root"))},
       "unknown execution level 'root'"},
  };
  for (const Damage& c : damaged) {
    warnings.clear();
    facts = pack::read_program_facts(program_with(c.resources), "main.exe", &warnings);
    // Stops the test on a wrong count, because the next line reads warnings[0].
    ASSERT_EQ(warnings.size(), 1u) << c.what;
    EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
    EXPECT_TRUE(facts.icons.empty()) << c.what;
    EXPECT_FALSE(facts.has_version) << c.what;
    // An unknown level is reported but not passed on, so "root" must not turn up here.
    EXPECT_EQ(facts.execution_level, "") << c.what;
  }

  // A tree that cannot be read: one warning, and nothing taken from it.
  pack::Bytes broken = program_with(resources);
  pack::PeLayout layout;
  std::string why;
  ASSERT_TRUE(pack::read_pe_layout(broken, &layout, &why));
  // Bends the offset of the first type to a directory at 0xFFFFF0, far past the section. The
  // icons, version and level in the same tree are intact but can no longer be trusted.
  pack::store_u32(&broken, layout.sections[1].raw_pointer + 16 + 4, 0x80FFFFF0u);
  warnings.clear();
  facts = pack::read_program_facts(broken, "main.exe", &warnings);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("its resources cannot be read"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("packed without its icon"), std::string::npos) << warnings[0];
  EXPECT_TRUE(facts.icons.empty());
  EXPECT_FALSE(facts.has_version);

  // Not a Windows program at all (already warned about when the folder was read): nothing.
  warnings.clear();
  pack::read_program_facts(to_vector("@echo off"), "run.cmd", &warnings);
  // Has only the look of a Windows program, and must stay as silent as the batch file.
  pack::read_program_facts(to_vector(pe_lookalike()), "stub.exe", &warnings);
  EXPECT_TRUE(warnings.empty());
}

TEST(DefaultFolder, OneForEveryApplicationAndBuild) {
  EXPECT_EQ(pack::program_base_name("bin\\My{App}.EXE"), "MyApp");
  EXPECT_EQ(pack::program_base_name("tool"), "tool");
  EXPECT_EQ(pack::program_base_name("a.exe.exe"), "a.exe");
  EXPECT_EQ(pack::program_base_name("{}.exe"), "");
  std::string digest = pack::image_digest_text(to_vector("abc"));
  EXPECT_EQ(digest, "ba7816bf8f01cfea");
  EXPECT_EQ(pack::default_template(pack::program_base_name("sub\\{Game}.exe"), digest),
            "{CACHE_DIR}\\onefile\\Game-ba7816bf8f01cfea");
  pack::Settings settings = pack::default_settings();
  settings.directory_template = pack::default_template("x{y}z}{.exe", digest);
  EXPECT_NO_THROW(pack::check_settings(settings));
  // A product given as the name: what Windows refuses in a folder's name, or the template
  // reads as a variable, becomes '_'; trailing dots and spaces go; nothing left is "app".
  const std::pair<std::string, std::string> names[] = {
      {"Ace: Pro?", "Ace_ Pro_"},
      {"a/b\\c|d*e\"f<g>h{}", "a_b_c_d_e_f_g_h"},
      {"100% $HOME", "100_ _HOME"},
      {"Tool. . ", "Tool"},
      {"...", "app"},
      {std::string(255, 'n'), std::string(200, 'n')},
      {"Caf\xC3\xA9", "Caf\xC3\xA9"}};
  for (const auto& [name, folder] : names) {
    settings.directory_template = pack::default_template(name, digest);
    EXPECT_EQ(settings.directory_template,
              std::string("{CACHE_DIR}\\onefile\\") + folder + "-ba7816bf8f01cfea")
        << name;
    EXPECT_NO_THROW(pack::check_settings(settings)) << name;
  }
}

// `expected` holds texts as shown to users, while `file_numbers` and `product_numbers` are the
// binary versions beside them; the two differ when a text is not of the form a.b.c.d.
struct IdentityCase {
  const char* what;
  bool own_version;
  pack::Choices choices;
  std::vector<std::string> expected;  // company, product, version, file, product version
  std::string file_numbers, product_numbers, description;
  std::string warning = "";  // the one warning, if any
};

TEST(ResolveIdentity, WhatIsNotGivenComesFromTheMainProgram) {
  pack::VersionInfo own;
  own.has_fixed = true;
  own.file_version = 0x0004000300020001ull;
  own.product_version = 0x0004000000000000ull;
  own.strings = {{"CompanyName", "Own Co"},
                 {"ProductName", "Own Product"},
                 {"FileVersion", "4.3.2.1 (release)"}};
  pack::Choices given;
  // Given but empty, which is not the same as not given: it has to replace "Own Co" with nothing.
  given.company = "";
  given.product = "P";
  given.file_version = "1.2";
  given.description = "Desc";
  pack::Choices bad_version;
  // 70000 does not fit the 16 bits of a version number. The text is kept as it is and the numbers
  // fall back to 0.0.0.0.
  bad_version.product_version = "2.70000";
  pack::Choices own_version_text;
  own_version_text.version = "v9";
  pack::Choices one_version;
  one_version.version = "2.1.0.0";
  // The order of preference for each value is the command line, then the main program, then a
  // default: the product falls back to the base name "Tool", and the description to the product.
  // --version fills in for file and product versions only when the program has none, as the last
  // row shows.
  const IdentityCase cases[] = {
      {"nothing of its own",
       false,
       {},
       {"", "Tool", "0.0.0.0", "0.0.0.0", "0.0.0.0"},
       "0.0.0.0",
       "0.0.0.0",
       "Tool"},
      {"its own version information",
       true,
       {},
       {"Own Co", "Own Product", "4.3.2.1 (release)", "4.3.2.1 (release)", "4.0.0.0"},
       "4.3.2.1",
       "4.0.0.0",
       "Own Product"},
      {"the command line wins",
       true,
       given,
       {"", "P", "1.2", "1.2", "4.0.0.0"},
       "1.2.0.0",
       "4.0.0.0",
       "Desc"},
      {"a number above 65535 warns",
       false,
       bad_version,
       {"", "Tool", "0.0.0.0", "0.0.0.0", "2.70000"},
       "0.0.0.0",
       "0.0.0.0",
       "Tool",
       "the product version '2.70000' is not of the form a.b.c.d (one to four numbers, each at "
       "most 65535); the version information shows the text, and 0.0.0.0 as its numbers"},
      {"--version alone stands for the file and product versions",
       false,
       one_version,
       {"", "Tool", "2.1.0.0", "2.1.0.0", "2.1.0.0"},
       "2.1.0.0",
       "2.1.0.0",
       "Tool"},
      {"--version that is no a.b.c.d warns once",
       false,
       own_version_text,
       {"", "Tool", "v9", "v9", "v9"},
       "0.0.0.0",
       "0.0.0.0",
       "Tool",
       "the version 'v9' is not of the form a.b.c.d (one to four numbers, each at most 65535); "
       "the version information shows the text, and 0.0.0.0 as its numbers"},
      {"the main program's versions win over --version",
       true,
       one_version,
       {"Own Co", "Own Product", "2.1.0.0", "4.3.2.1 (release)", "4.0.0.0"},
       "4.3.2.1",
       "4.0.0.0",
       "Own Product"},
  };
  for (const IdentityCase& c : cases) {
    pack::ProgramFacts facts;
    facts.has_version = c.own_version;
    if (c.own_version) facts.version = own;
    std::vector<std::string> warnings;
    pack::Identity identity =
        pack::resolve_identity(c.choices, facts, "bin\\Tool.exe", "Tool-packed.exe", &warnings);
    const pack::Settings& s = identity.settings;
    EXPECT_EQ((std::vector<std::string>{s.company, s.product, s.version, s.file_version,
                                        s.product_version}),
              c.expected)
        << c.what;
    // The folder stays open at this point because its default needs the digest of the finished
    // image; callers set it before embedding, as the DressedStub test does.
    EXPECT_EQ(s.directory_template, "") << c.what;
    EXPECT_EQ(pack::version_numbers_text(identity.version.file_version), c.file_numbers) << c.what;
    EXPECT_EQ(pack::version_numbers_text(identity.version.product_version), c.product_numbers)
        << c.what;
    EXPECT_EQ(identity.version.text("FileDescription"), c.description) << c.what;
    EXPECT_EQ(identity.version.text("InternalName"), "Tool") << c.what;
    // The original file name is that of the packed output, while the internal name comes from the
    // main program.
    EXPECT_EQ(identity.version.text("OriginalFilename"), "Tool-packed.exe") << c.what;
    EXPECT_EQ(identity.version.text("LegalCopyright"), "") << c.what;
    EXPECT_EQ(identity.version.text("CompanyName"), s.company) << c.what;
    // Compared whole, so a row without a warning also fails if one appears.
    EXPECT_EQ(warnings,
              c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning})
        << c.what;
  }

  // Texts of the main program's own that the settings cannot hold are cut, with a warning;
  // the product leaves room for the progress text made of it.
  pack::ProgramFacts long_texts;
  long_texts.has_version = true;
  // The box takes two UTF-16 units, so 299 + 2 = 301 are reported although it is a single
  // character.
  long_texts.version.strings = {{"CompanyName", std::string(299, 'c') + "\xF0\x9F\x93\xA6"},
                                {"ProductName", std::string(300, 'p')}};
  std::vector<std::string> cut;
  pack::Identity fitted = pack::resolve_identity({}, long_texts, "a.exe", "a.exe", &cut);
  EXPECT_EQ(fitted.settings.company, std::string(255, 'c'));
  EXPECT_EQ(fitted.settings.product, std::string(224, 'p'));
  fitted.settings.directory_template = "{CACHE_DIR}\\a";
  EXPECT_NO_THROW(pack::check_settings(fitted.settings));
  EXPECT_EQ(cut, (std::vector<std::string>{
                     "'a.exe': its CompanyName is 301 UTF-16 units long, more than the settings "
                     "hold; cut to its first 255",
                     "'a.exe': its ProductName is 300 UTF-16 units long, more than the settings "
                     "hold; cut to its first 224"}));
  // What the command line gives replaces the program's text, which then needs no word.
  pack::Choices company;
  // With a company given, the program's overlong one is never used. Only the cut of the product is
  // left to report.
  company.company = "C";
  cut.clear();
  pack::resolve_identity(company, long_texts, "a.exe", "a.exe", &cut);
  EXPECT_EQ(cut.size(), 1u);

  pack::Choices too_long;
  // One unit more than the 255 that fit. A text typed by the user is refused, where the same
  // excess in the main program is merely cut.
  too_long.copyright = std::string(256, 'c');
  std::vector<std::string> warnings;
  EXPECT_THROW(pack::resolve_identity(too_long, {}, "a.exe", "a.exe", &warnings), pack::PackError);
  pack::Choices level;
  // The same level found in a main program only brings a warning; asked for directly, it is an
  // error.
  level.execution_level = "root";
  EXPECT_THROW(pack::resolve_identity(level, {}, "a.exe", "a.exe", &warnings), pack::PackError);
}

// ---- the whole way: a dressed stub, embedded, read back ----

TEST(DressedStub, ShowsTheApplicationAndKeepsTheRestOfTheManifest) {
  pack::Bytes stub = pack::with_resources(
      fake_stub(), {resource(24, {1, u""}, 1033, manifest_with("asInvoker") + "<!-- kept -->")});
  std::string group =
      std::string("\0\0\1\0\1\0", 6) + std::string(12, '\1') + std::string("\5\0", 2);
  pack::Bytes program = program_with(
      {resource(14, {0, u"MAIN"}, 1033, group), resource(3, {5, u""}, 1033, bitmap_image()),
       resource(24, {1, u""}, 1033, manifest_with("requireAdministrator"))});
  std::vector<std::string> warnings;
  pack::ProgramFacts facts = pack::read_program_facts(program, "Tool.exe", &warnings);
  pack::Identity identity = pack::resolve_identity({}, facts, "Tool.exe", "Tool.exe", &warnings);
  std::vector<uint8_t> image =
      assemble_image(serialize_table({{ENTRY_FLAG_LAST, 1, 0, u"Tool.exe", u""}}), {});
  identity.settings.directory_template = pack::default_template("Tool", "0123456789abcdef");
  pack::Bytes exe = pack::embed_image(pack::dress_stub(stub, identity), image, identity.settings);
  EXPECT_EQ(pack::embed_image(pack::dress_stub(stub, identity), image, identity.settings), exe);

  pack::LoadedImage loaded = pack::image_from_file_bytes(exe, "Tool.exe");
  EXPECT_EQ(loaded.bytes, image);
  EXPECT_EQ(loaded.settings.directory_template, "{CACHE_DIR}\\onefile\\Tool-0123456789abcdef");
  const pack::ShownIdentity& shown = loaded.shown;
  EXPECT_EQ(shown.problem, "");
  EXPECT_TRUE(shown.has_version);
  EXPECT_EQ(shown.version.text("ProductName"), "Tool");
  EXPECT_EQ(shown.version.text("CompanyName"), "");
  EXPECT_TRUE(shown.icon);
  EXPECT_EQ(shown.execution_level, "requireAdministrator");
  EXPECT_FALSE(shown.signed_file);

  std::vector<pack::Resource> manifests;
  std::string why;
  ASSERT_TRUE(pack::read_resources(exe, {pack::RESOURCE_MANIFEST}, &manifests, &why));
  ASSERT_EQ(manifests.size(), 1u);
  EXPECT_EQ(to_string(manifests[0].data), manifest_with("requireAdministrator") + "<!-- kept -->");
  std::vector<pack::Resource> icons;
  ASSERT_TRUE(
      pack::read_resources(exe, {pack::RESOURCE_ICON, pack::RESOURCE_GROUP_ICON}, &icons, &why));
  ASSERT_EQ(icons.size(), 2u);
  EXPECT_EQ(icons[0].data, facts.icons[1].data);
  EXPECT_EQ(icons[1].data, facts.icons[0].data);

  std::string text = pack::format_listing(loaded, pack::list_image(image), false);
  EXPECT_NE(text.find("  ProductName: Tool\n"), std::string::npos) << text;
  EXPECT_NE(text.find("icon: yes\nexecution level: requireAdministrator\nsignature: none\n"),
            std::string::npos)
      << text;
  std::string json = pack::format_listing(loaded, pack::list_image(image), true);
  EXPECT_NE(json.find("\"icon\": true, \"execution_level\": \"requireAdministrator\", "
                      "\"signed\": false"),
            std::string::npos)
      << json;

  // A stub whose manifest names no level cannot take one.
  pack::Identity elevated = identity;
  EXPECT_THROW(pack::dress_stub(fake_stub(), elevated), pack::PackError);
  elevated.execution_level = "";
  EXPECT_NO_THROW(pack::dress_stub(fake_stub(), elevated));
}

TEST(Signature, ASignedStubIsRefusedAndASignedExecutableIsListed) {
  pack::Bytes stub = fake_stub();
  pack::PeLayout layout;
  std::string why;
  ASSERT_TRUE(pack::read_pe_layout(stub, &layout, &why));
  // Entry 4 of the data directories, 8 bytes each, names the signature.
  uint64_t security = layout.optional + 112 + 4 * 8;
  std::vector<uint8_t> image =
      assemble_image(serialize_table({{ENTRY_FLAG_LAST, 1, 0, u"a.exe", u""}}), {});
  pack::Bytes exe = pack::embed_image(stub, image, pack::default_settings());

  pack::Bytes signed_stub = stub;
  // Unlike other directories, this one holds a position in the file and not an address in memory.
  // It is taken before the resize, so it is exactly where the new bytes will start.
  pack::store_u32(&signed_stub, security, static_cast<uint32_t>(signed_stub.size()));
  pack::store_u32(&signed_stub, security + 4, 0x100);
  signed_stub.resize(signed_stub.size() + 0x100, 0);
  try {
    pack::embed_image(signed_stub, image, pack::default_settings());
    ADD_FAILURE() << "a signed stub was accepted";
  } catch (const pack::PackError& error) {
    EXPECT_NE(std::string(error.what()).find("the stub is signed"), std::string::npos);
  }

  // A signature appended after the payload, as signing tools do.
  pack::Bytes signed_exe = exe;
  pack::store_u32(&signed_exe, security, static_cast<uint32_t>(signed_exe.size()));
  pack::store_u32(&signed_exe, security + 4, 0x100);
  // The filler is no real signature: a file counts as signed because the directory names one, and
  // nothing here verifies it.
  signed_exe.resize(signed_exe.size() + 0x100, 0x5A);
  pack::LoadedImage loaded = pack::image_from_file_bytes(signed_exe, "signed.exe");
  EXPECT_TRUE(loaded.shown.signed_file);
  // The image has to be found although the payload no longer ends the file.
  EXPECT_EQ(loaded.bytes, image);
  EXPECT_FALSE(pack::image_from_file_bytes(exe, "unsigned.exe").shown.signed_file);
}

}  // namespace

#!/usr/bin/env python3
"""Writes starting inputs for the fuzz targets into <build>/corpus/<target>/.

Valid records carry CRCs a fuzzer would not find on its own, so each target starts from a
few well-formed inputs of its format."""
import os
import struct
import sys
import zlib

out = sys.argv[1] if len(sys.argv) > 1 else "build/fuzz/corpus"


def put(target, name, data):
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def crc(b):
    return zlib.crc32(b) & 0xFFFFFFFF


def index_header(sig, version, align, total, engine=0):
    h = bytearray(128)
    h[0:8] = sig.encode().ljust(8, b"\0")
    struct.pack_into(">I", h, 8, version)
    struct.pack_into(">Q", h, 24, total)
    struct.pack_into(">I", h, 32, align)
    struct.pack_into(">I", h, 36, engine)
    struct.pack_into(">I", h, 124, crc(bytes(h[:124])))
    return bytes(h)


def sfile_record(k):
    b = bytearray(56)
    struct.pack_into(">QQQQQII", b, 0, k * 3, k, k * 4096, 4096 + 288, k * 7, k % 1000, 1)
    struct.pack_into(">I", b, 48, crc(bytes(b[:48])))
    return bytes(b)


def chunk_record(k, old=False):
    b = bytearray(32 if old else 80)
    struct.pack_into(">QQ", b, 0, k, k * 304)
    at = 24 if old else 76
    struct.pack_into(">I", b, at, crc(bytes(b[:at])))
    return bytes(b)


def index_image(header, align, records):
    out_ = bytearray(header)
    for i, r in enumerate(records):
        at = 128 + i * len(r)
        if align:
            per = align // len(r)
            at = align * (i // per) + (i % per) * len(r) + align
        if len(out_) < at:
            out_ += bytes(at - len(out_))
        out_ += r
    return bytes(out_)


def journal_v2(image):
    body = struct.pack(">II", 2, (len(image) + 32767) // 32768)
    for p in range(0, len(image), 32768):
        page = image[p:p + 32768]
        body += struct.pack(">QI", p // 32768, len(page)) + page
    return struct.pack(">I", crc(body)) + body


def journal_v1(old, image):
    """Rewrites every 4 KB block in which `image` differs from `old`."""
    recs = b""
    count = 0
    for at in range(0, len(image), 4096):
        block = image[at:at + 4096]
        if block != old[at:at + 4096]:
            recs += struct.pack(">II", at // 4096, len(block)) + block
            count += 1
    body = struct.pack(">II", 1, count) + recs
    return struct.pack(">I", crc(body)) + body


# index_file: selector, two bytes of split, index bytes, journal bytes.
kinds = [(0, "SFILIDX", sfile_record), (1, "CHNKIDX", chunk_record), (2, "CHNKIDX", lambda k: chunk_record(k, True))]
for sel, sig, rec in kinds:
    for version, align in ((2, 0), (4, 512)):
        for n in (0, 3, 40):
            img = index_image(index_header(sig, version, align, n), align, [rec(k) for k in range(1, n + 1)])
            put("index_file", f"{sig}-{sel}-v{version}-{n}", bytes([sel | 0x28, 0, 0]) + img)
            if n == 3 and len(img) < 65536:
                newer = index_image(index_header(sig, version, align, n + 2), align,
                                    [rec(k) for k in range(1, n + 3)])
                put("index_file", f"{sig}-{sel}-v{version}-journal",
                    bytes([sel | 0xF8, len(img) >> 8, len(img) & 0xFF]) + img + journal_v2(newer))
                put("index_file", f"{sig}-{sel}-v{version}-journal-v1",
                    bytes([sel | 0xB8, len(img) >> 8, len(img) & 0xFF]) + img + journal_v1(img, newer))
        # What Create leaves after its first flush, read/write and in change-file mode.
        put("index_file", f"{sig}-{sel}-v{version}-created", bytes([sel | 0x68, 0, 0]) + index_header(sig, version, align, 0))

put("chunk_header", "v3", "CHUNK_HEADER_VERSION 3 \n HeaderSize 1024 \n FileId 7 \n FileSeqNo 2 \n ChunkSeqNo 1 \n "
    "ChunkVol 12 \n ChunkVolFM 4 \n CHUNK_HEADER_END 3 \n")
put("chunk_header", "v2", "CHUNK_HEADER_VERSION 2 HeaderSize 1024 FileId 7 FileSeqNo 2 ChunkSeqNo 1 ChunkVol 12 "
    "ChunkVolFM 4 TagHeaderOffset 96 CHUNK_HEADER_END 2")

head = ("CHUNK_MAP_TRAILER_VERSION 5\nTrailerSize 12288\nNumberOfArchFilesInChunk 1\nArdmeshId 2\nChunkId 99\n"
        "ArchGroupId 3\nCopyId 4\nStreamId 5\nMediaGroupId 6\nFileMarkNumber 7\nVolumeId 8\n"
        "TotalPhysicalChunkSize 1000\nTotalLogicalChunkSize 2000\nTesmarVersion 11.0\nuniqueMediaIdString U-1\n"
        "HwEncKey \nSIDBEngineId 9\nCargohostVersion 1.0\n")
section = ("ArchiveFileVersion 2\nArchFileId 7\nIsArchFileClosed 1\nAppId 3\nJobId 44\nCreateJobId 44\nAppType 13\n"
           "BackupLevel 1\nBackupTime 100\nFileType 1\nFileSeqNo 2\nClientName c1\nArchiveFileName a1\n"
           "ChunkSeqNumber 1\nPhysicalSizeInChunk 1000\nLogicalSizeInChunk 2000\nPhysicalOffsetForChunk 0\n"
           "LogicalOffsetForChunk 0\nEncryptionType 0\nNeedPassPhrase 0\nDataEncKey \nRsaPriKey \n"
           "ObjNameForNAS N/A\nObjNameVersionForNAS 0\n")
trailer = head.ljust(2048, "0") + section.ljust(10240, "0")
put("chunk_map_trailer", "one-file", trailer)
put("chunk_map_trailer", "header-only", head)
put("media_text", "trailer", head)

put("archive_text", "header-v2", "\0ARCHIVE_FILE_HEADER_VERSION 2 HeaderSize 1024 FileId 7 FileSeqNo 2 StreamId 1 "
    "ArchiveFileGroup g1 AgroupId 3 CopyId 4 AppId 5 JobId 44 AppType 13 BackupLevel 1 BackupTime 100 FileType 1 "
    "SubAppType 0 ClientName c1 ArchiveFileName a 1 TesmarVersion 11.0 SP2 ARCHIVE_FILE_HEADER_END 2")
put("archive_text", "trailer-v2", "\1ARCHIVE_FILE_TRAILER_VERSION 2 TrailerSize 1024 FileId 7 FileSeqNo 2 StreamId 1 "
    "ArchiveFileGroup g1 AgroupId 3 CopyId 4 AppId 5 JobId 44 AppType 13 BackupLevel 1 BackupTime 100 FileType 1 "
    "SubAppType 0 ClientName c1 ArchiveFileName a 1 TesmarVersion 11.0 SP2 PhysicalFileSize 1000 "
    "LogicalFileSize 2000 ARCHIVE_FILE_TRAILER_END 2")
for name, key in (("dr-restore", ""), ("dr-restore-key", "\0" + "QUJDREVGR0g=" * 4)):
    put("archive_text", name, "\3ARCHIVE_FILE_HEADER_VERSION 2 HeaderSize 1024 FileId 7 FileSeqNo 2 StreamId 1 "
        "ArchiveFileGroup g1 AgroupId 3 CopyId 4 AppId 5 JobId 44 AppType 13 BackupLevel 1 BackupTime 100 "
        "FileType 1 SubAppType 0 ClientName c1 ArchiveFileName a 1 TesmarVersion 11.0 SP2 "
        "ARCHIVE_FILE_HEADER_END 2" + key)
put("archive_text", "chunk-trailer", "\2CHUNK_TRAILER_VERSION 1 TrailerSize 1024 FileId 7 FileSeqNo 2 ChunkSeqNo 1 "
    "ChunkVol 12 ChunkVolFM 4 ChunkLogicalSize 2000 ChunkPhysicalSize 1000 CHUNK_TRAILER_END 1")

# setting_texts: a selector byte, then the text (a path, the application manager's chunk size
# and update interval, the registry's interval, an option-file line).
put("setting_texts", "sfile-path", "\0/mp1/ZQ_MAGNETIC/V_12/CHUNK_DIR/CHUNK_9/SFILE_CONTAINER_001")
put("setting_texts", "app-manager", "\x01512\n30")
put("setting_texts", "registry-interval", "\x02900")
put("setting_texts", "option-sense", "\x03 0x3b 0x0d\n")
put("setting_texts", "option-mm-error", "\x03MMError 20012\n")

# sfile_header: an SFile and an NFILE container header (version in network order) and the
# data header that opens an object.
for magic, version in ((b"SFILHDR\0", 1), (b"SFILHDR\0", 2), (b"NFILHDR\0", 1)):
    h = bytearray(128)
    h[0:8] = magic
    struct.pack_into(">I", h, 8, version)
    put("sfile_header", f"{magic[:5].decode().lower()}-v{version}", bytes(h))
put("sfile_header", "data-header", b"10DHGAT\0" + bytes(8) + b"object data")

# mount_path: cluster-volume list, distributed-store list and access path, one per line.
scale_out = "/gm/glus|gh|24007|vol1;/gm/other|oh|24008|vol2\n/marlox;/srv/mx\n"
for i, p in enumerate(["IP|12|34|host1|56|/vol/a", "SAN|1|2|h|3|/p", "ISCSI|1|2||3|x",
                       "/gm/glus/mp1/V_1", "/gm/other", "/marlox/a/b"]):
    put("mount_path", str(i), scale_out + p)

# mount_path_registry: the registry file the mount-path tests leave, wrapped passwords
# included (the key-wrap secret is the tests' own).
put("mount_path_registry", "three", """[Cargohost]
sKeyWrapSecret = 000102030405060708090A0B0C0D0E0F
RetryMPLookupOnAMIdFailure = 1

[FileSystemAgent\MagneticMountPath0]
nMountPathId = 31
nAmId = 5
sMountPath = /mnt/a
sUserName = backup
sPassword = CD4D39EC0E8514EA0F4EF5E730B82A89348D846ED08FED3F
nType = 0
nSubType = 0
nNumber = 4
nAttributes = 2048

[FileSystemAgent\MagneticMountPath1]
nMountPathId = 1
nAmId = 2
sMountPath = IP|1|2|dsh|3|/b
sUserName = svc
sPassword = A4C97CA42DB1742ED818783BF3614789B407073BA9B09A8B4D3D79340714BB0B
nType = 7
nSubType = 59
nNumber = 0
nAttributes = 0

[FileSystemAgent\MagneticMountPath2]
nMountPathId = 32
nAmId = 2
sMountPath = /gm/glus/mp1
sUserName = 
sPassword = 
nType = 0
nSubType = 0
nNumber = 0
nAttributes = 0

[FileSystemAgent]
nMagneticMountPathCount = 3
""")
put("mount_path_registry", "bad-id", "[FileSystemAgent]\nnMagneticMountPathCount = 1\n"
    "[FileSystemAgent\\MagneticMountPath0]\nnMountPathId = 4294967297\nnAmId = 2\nsMountPath = /x\n")

# collect_file: the list a catalogue pass writes.
put("collect_file", "three", "/mp/ZQ_MAGNETIC/V_7/CHUNKMAP_TRAILER_7\n/mp/ZQ_MAGNETIC/V_7/CHUNK_7\n"
    "/mp/ZQ_MAGNETIC/V_7/CHUNK_DIR/CHUNK_9\n")
put("collect_file", "empty", "")

put("registry", "basic", "top = 1\n[Cargohost]\nnEnableLibGFAPI = 1\n# note\n[a]\na = b\n[bad\nx=y\n")

tag = bytearray(96 + 8)
tag[0:8] = b"TAGHD01\0"
struct.pack_into(">II", tag, 0x24, 8, 8)
struct.pack_into(">I", tag, 0x48, 2)
struct.pack_into(">I", tag, 0x5C, crc(bytes(tag[:92]) + bytes(tag[96:])))
put("tag_header", "crc", bytes(tag))
# A file header as a client sends it: version 1 of an application type whose old flags move.
jx = bytearray(1160)
struct.pack_into(">I", jx, 0, 1)
struct.pack_into(">Q", jx, 0x30, (1 << 6) | 1)
struct.pack_into(">I", jx, 0x80, 25)
jx[0x84:0x84 + 9] = b"docs/a.tx"
put("tag_header", "jx-header", bytes(jx))

cm = bytearray(128)
cm[0:8] = b"10PMOC\0\0"
struct.pack_into(">III", cm, 8, 0, 48, 2)
put("compaction_map", "two", bytes(cm) + bytes(48))

# job_token: a choice byte, then the stream's token and two records' tokens, as the tests use them.
for i, (choice, lines) in enumerate([(0x00, ["7:1:1", "7:1:1", "7:1:1"]), (0x04, ["7:1:2", "7:1:1", "7:1:1"]),
                                     (0x21, ["7:1:2", "7:1:3", "7:1:1"]), (0x10, ["9:1:1", "7:1:1", ""]),
                                     (0x0c, ["905:1:1", "12:34:3:xyz", "a:b:-2"]), (0x20, ["x:y:" + "1" * 70, "a:b", ""])]):
    put("job_token", str(i), bytes([choice]) + "\n".join(lines).encode())

# tape_file: a header (CRC over its first 60 bytes), a block, a mark and a torn record.
th = bytearray(64)
th[0:8] = b"ZQVTAPE\0"
struct.pack_into(">HHiiIQQ", th, 8, 1, 0, 0, 0, 0, 1 << 20, 1 << 10)
th[40:46] = b"FUZZ01"
struct.pack_into(">I", th, 60, crc(bytes(th[:60])))


def tape_record(kind, payload):
    head = struct.pack(">BBHII", kind, 0, 0, len(payload), len(payload))
    return head + struct.pack(">I", crc(head + payload)) + payload


tape = bytes(th) + tape_record(1, b"block") + tape_record(2, b"")
put("tape_file", "block-mark", tape)
put("tape_file", "torn", tape + tape_record(1, b"torn")[:20])

# tape_drive_files: drive.conf, a NUL, then state.
put("tape_drive_files", "basic",
    "version = 1\ndevice = /dev/nst-fuzz\nserial = S\nvendor = V  \nmedia_types = 1 2\n\0"
    "version = 1\ncartridge = \nalerts = 3 9\npr_generation = 2\npr_key = h1 4142000000000000\n"
    "pr_holder = h1\ninitiator = h1\nunit_attention = h1 40\n")

# compaction_map_loaders: selector (seal the CRC), slot read length, then an SFile with a
# map of two entries; compaction_map_merge: file end, the map, then the holes.
sf = bytearray(128)
sf[0:8] = b"SFILHDR\0"
struct.pack_into(">I", sf, 8, 2)
entries = struct.pack(">QQQQQQ", 128, 304, 0, 1128, 804, 0)
cm2 = bytearray(128)
cm2[0:8] = b"10PMOC\0\0"
struct.pack_into(">III", cm2, 8, crc(entries), 48, 2)
sfile = bytes(sf) + bytes(cm2) + entries + bytes(1000)
put("compaction_map_loaders", "two", bytes([0, 0x10, 0x00]) + sfile)
put("compaction_map_loaders", "short-slot", bytes([0, 0x01, 0x10]) + sfile)
put("compaction_map_merge", "empty-map", struct.pack(">QB", 5000, 0) + struct.pack(">IIII", 1000, 500, 3000, 200))
put("compaction_map_merge", "three", struct.pack(">QB", 4500, 3) + struct.pack(">IIIIII", 128, 328, 1500, 1200, 3200, 2700)
    + struct.pack(">II", 2900, 400))

put("client_properties_xml", "request",
    '<App_SetClientPropertiesRequest><clients><entity clientId="42" clientName="mediahost1"/></clients>'
    '<clientProperties><registryKeys deleted="0" enabled="1" hidden="0" keyName="DisableSkiplane" '
    'relativepath="ArdhiveDB.Client" type="BOOLEAN" value="true"/></clientProperties>'
    '</App_SetClientPropertiesRequest>')
put("client_properties_xml", "reply", '<App_GenericResp errorCode="0" errorMessage=""/>')

put("dr_key_xml", "one", '<?xml version="1.0" encoding="UTF-8"?><KeyInfo><RSAPriKeyInfo KeyProviderType="1" '
    'MasterKeyId="' + "A6" * 40 + '" PriKey="' + "0F" * 48 + '"/></KeyInfo>')
put("dr_key_xml", "two", '<KeyInfo><RSAPriKeyInfo KeyProviderType="1"/><RSAPriKeyInfo KeyProviderType="2"/></KeyInfo>')

# link_walk: a 16-byte prefix of options and a seek target, then the tag stream.
def tag(kind, data, stored=0, with_crc=False):
    h = bytearray(96)
    h[0:8] = b"TAGHD01\0"
    struct.pack_into(">III", h, 32, kind, len(data) if not stored else len(data) + 100, stored)
    if with_crc:
        struct.pack_into(">I", h, 72, 2)
        struct.pack_into(">I", h, 92, crc(bytes(h[:92]) + data))
    return bytes(h) + data


def link(size, tags, pid):
    b = bytearray(208)
    struct.pack_into(">II", b, 0, 1, 5)
    struct.pack_into(">I", b, 8 + 4, 0x40)
    struct.pack_into(">II", b, 8 + 96, tags, 0)
    struct.pack_into(">QQ", b, 8 + 104, pid, size)
    struct.pack_into(">Q", b, 8 + 136, (1 << 32) | (pid * 4096))
    struct.pack_into(">QQ", b, 160 + 16, pid + 100, pid)
    return bytes(b)


def link_prefix(flags, target):
    return bytes([flags]) + bytes(7) + struct.pack(">Q", target)


walk = (tag(0x80, bytes(100)) + tag(2, bytes(30), stored=30) + tag(0x8d, link(1000, 3, 1))
        + tag(0x82, bytes(12)) + tag(0x80, bytes(20)) + tag(0x8d, link(64, 1, 2)))
put("link_walk", "items", link_prefix(0, 0) + walk)
put("link_walk", "stop-and-seek", link_prefix(6, 196 + 126) + walk)
put("link_walk", "crc", link_prefix(1, 0) + tag(0x8d, link(500, 2, 3), with_crc=True) + walk)
put("link_walk", "resync", link_prefix(8, 0) + b"garbage" + walk)

# reference_header: metadata length, the metadata file (reference header naming "D" with
# the object at logical offset 128, IsPrimary 1, then a tag stream), then the data file
# (an SFile header and the 16-byte block header at 128).
ref = bytearray(496)
ref[0:8] = b"TAGHD01\0"
ref[96:98] = b"D\0"
struct.pack_into(">Q", ref, 232, 128)
struct.pack_into(">I", ref, 292, 1)
meta = bytes(ref) + bytes(range(64))
dfile = bytearray(128)
dfile[0:8] = b"SFILHDR\0"
struct.pack_into(">I", dfile, 8, 1)
dfile = bytes(dfile) + b"10DHGAT\0" + bytes(8) + b"object data"
put("reference_header", "whole", struct.pack(">H", len(meta)) + meta + dfile)
ref[96:124] = b"../../../OUT\0".ljust(28, b"\0")
meta = bytes(ref) + bytes(range(64))
put("reference_header", "escaping-name", struct.pack(">H", len(meta)) + meta + dfile)

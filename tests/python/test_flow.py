"""Flow: digest, kinds, length, representation, and `.qm` save/load round trips and errors."""

import resource
import signal

import blake3
import cbor2
import pytest

from quillmarsh import _quillmarsh as qm

from test_reference_flow import reference_builder

HEADER = b"QLLMARSH\x01\x00"


def reference():
    return reference_builder().finish(15)


def write_document(path, document, header=HEADER):
    path.write_bytes(header + cbor2.dumps(document, canonical=True))
    return str(path)


def test_round_trip_of_every_kind(tmp_path):
    flow = reference()
    path = str(tmp_path / "ref.qm")
    assert flow.save(path) is None
    loaded = qm.Flow.load(path=path)
    assert loaded.digest() == flow.digest() == qm.reference_flow_digest()
    assert loaded.kinds() == flow.kinds()
    assert sorted(set(loaded.kinds())) == sorted(qm.combinators())
    assert len(loaded) == len(flow) == 16
    assert loaded.name == "reference"
    # Saving again writes the same bytes.
    again = tmp_path / "again.qm"
    loaded.save(str(again))
    assert again.read_bytes() == (tmp_path / "ref.qm").read_bytes()


def test_file_layout_and_digest_match_independent_references(tmp_path):
    flow = reference()
    path = tmp_path / "ref.qm"
    flow.save(str(path))
    data = path.read_bytes()
    assert data[:10] == HEADER
    document = cbor2.loads(data[10:])
    assert list(document) == ["ir", "flow"] and document["ir"] == "1.4"
    assert cbor2.dumps(document, canonical=True) == data[10:]
    canonical_flow = cbor2.dumps(document["flow"], canonical=True)
    assert flow.digest() == blake3.blake3(canonical_flow).hexdigest()


def test_kinds_are_preorder_of_reachable_nodes():
    b = qm.FlowBuilder("f")
    for _ in range(3):
        b.step(reasoner="r", tools=[], check="c", tokens=1, sources=[])
    b.loop_(1, cond="c", max_k=2)
    flow = b.finish(3)
    assert flow.kinds() == ["loop", "step"]
    assert len(flow) == 4
    assert repr(flow) == "Flow(name='f', nodes=4)"


def test_repr_keeps_the_name_unquoted():
    b = qm.FlowBuilder('it\'s "x"')
    b.step(reasoner="r", tools=[], check="c", tokens=1, sources=[])
    assert repr(b.finish(0)) == "Flow(name='it's \"x\"', nodes=1)"


def test_loaded_flow_with_dangling_ids_never_crashes(tmp_path):
    path = tmp_path / "ref.qm"
    reference().save(str(path))
    document = cbor2.loads(path.read_bytes()[10:])
    document["flow"]["nodes"][14]["kind"]["seq"]["children"] = [8, 4000000000, 13]
    document["flow"]["nodes"][3]["kind"]["par"]["branches"] = [3, 3]  # a cycle
    loaded = qm.Flow.load(write_document(tmp_path / "bad.qm", document))
    assert len(loaded) == 16
    assert len(loaded.digest()) == 64
    assert "seq" in loaded.kinds()
    document["flow"]["root"] = 4294967295
    loaded = qm.Flow.load(write_document(tmp_path / "bad_root.qm", document))
    assert loaded.kinds() == []
    assert repr(loaded) == "Flow(name='reference', nodes=16)"


def test_older_minor_version_loads(tmp_path):
    path = tmp_path / "ref.qm"
    flow = reference()
    flow.save(str(path))
    document = cbor2.loads(path.read_bytes()[10:])
    document["ir"] = "1.3"
    loaded = qm.Flow.load(write_document(tmp_path / "old.qm", document))
    assert loaded.digest() == flow.digest()


@pytest.mark.parametrize(
    "content, message",
    [
        (b"NOTAQMFILE-and-more", "^not a .qm file: expected it to start with "),
        (b"QLLMARS", "^truncated .qm file: a header needs 10 bytes, found 7$"),
        (
            b"QLLMARSH\x02\x00",
            "^this .qm file uses container format version 2, but this build reads "
            "version 1; upgrade quillmarsh to read it$",
        ),
    ],
)
def test_load_errors(tmp_path, content, message):
    path = tmp_path / "x.qm"
    path.write_bytes(content)
    with pytest.raises(ValueError, match=message):
        qm.Flow.load(str(path))


def test_load_of_another_major_version(tmp_path):
    path = write_document(tmp_path / "v2.qm", {"ir": "2.0", "flow": {}})
    with pytest.raises(
        ValueError,
        match="^this flow was written against IR version 2.0, but "
        "this build reads IR version 1.4; major versions",
    ):
        qm.Flow.load(path)


def test_file_errors(tmp_path):
    missing = str(tmp_path / "missing.qm")
    with pytest.raises(ValueError, match=f"^could not read {missing}: No such file or directory$"):
        qm.Flow.load(missing)
    target = str(tmp_path / "no-dir" / "x.qm")
    with pytest.raises(ValueError, match=f"^could not write {target}: "):
        reference().save(target)
    with pytest.raises(TypeError, match="'path'"):
        qm.Flow.load(1.5)
    with pytest.raises(TypeError, match="'path'"):
        reference().save(None)


def test_only_regular_files_are_loaded(tmp_path):
    with pytest.raises(ValueError, match="^could not read /dev/zero: not a regular file$"):
        qm.Flow.load("/dev/zero")
    with pytest.raises(ValueError, match=f"^could not read {tmp_path}: Is a directory$"):
        qm.Flow.load(str(tmp_path))


def test_failed_save_leaves_the_target_whole(tmp_path):
    """Past a file-size limit, as on a full disk, the old file stays and nothing is left over."""
    path = tmp_path / "x.qm"
    small = qm.FlowBuilder("small")
    small.step(reasoner="r", tools=[], check="c", tokens=1, sources=[])
    small.finish(0).save(str(path))
    before = path.read_bytes()
    limits = resource.getrlimit(resource.RLIMIT_FSIZE)
    handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (len(before) + 16, limits[1]))
    try:
        with pytest.raises(ValueError, match=f"^could not write {path}: File too large$"):
            reference().save(str(path))
        with pytest.raises(ValueError, match="^could not write "):
            reference().save(str(tmp_path / "new.qm"))
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limits)
        signal.signal(signal.SIGXFSZ, handler)
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["x.qm"]


def test_not_constructible():
    with pytest.raises(TypeError):
        qm.Flow()
    assert qm.Flow.load.__text_signature__ == "(path)"
    assert qm.Flow.save.__text_signature__ == "($self, path)"

"""Two hosted instances sharing Redis, PostgreSQL and one file folder: a review may move between
them at every step, and survives the loss of either."""
import base64
import io
import sys
import threading
import time
import uuid
import zipfile

from cluster import ADMIN_PASSWORD, call, cluster, missing_programs

NAME = "Иванов Иван Иванович"
TEXT = ("Договор поставки № 15\nПоставщик: ООО «Северный ветер», ИНН 7707083893, в лице директора " + NAME +
        ".\nТелефон для связи: +7 (912) 345-67-89. Покупатель: Петрова Анна Сергеевна.")


def docx_bytes(text):
    paras = "".join("<w:p><w:r><w:t xml:space=\"preserve\">%s</w:t></w:r></w:p>" % line for line in text.split("\n"))
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                   '<Default Extension="xml" ContentType="application/xml"/>'
                   '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
        z.writestr("_rels/.rels",
                   '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>')
        z.writestr("word/document.xml",
                   '<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">'
                   "<w:body>%s</w:body></w:document>" % paras)
    return out.getvalue()


def upload(base, name, data):
    boundary = "nimbrel" + uuid.uuid4().hex
    body = (("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
             "Content-Type: application/octet-stream\r\n\r\n" % (boundary, name)).encode() + data +
            ("\r\n--%s--\r\n" % boundary).encode())
    return call(base, "/api/upload", body, {"Content-Type": "multipart/form-data; boundary=" + boundary})


def check(cond, what):
    if not cond:
        raise AssertionError(what)
    print("ok  ", what)


def main():
    missing = missing_programs()
    if missing:
        print("multi-instance test skipped: missing " + ", ".join(missing))
        return 0
    with cluster() as c:
        a = c.start_instance("a")
        b = c.start_instance("b")

        st, up = upload(a, "Договор.docx", docx_bytes(TEXT))
        check(st == 200 and up["upload_id"], "upload on A")

        job = uuid.uuid4().hex
        polls = []
        done = threading.Event()

        def poll():
            while not done.is_set():
                polls.append(call(a, "/api/progress/" + job))
                time.sleep(0.05)
        t = threading.Thread(target=poll)
        t.start()
        st, ex = call(b, "/api/extract", {"text": up["text"], "engine": "none", "upload_id": up["upload_id"],
                                          "job_id": job})
        done.set()
        t.join()
        check(st == 200 and ex.get("session_id"), "extraction on B of A's upload")
        check(polls and all(s == 200 and set(p) == {"done", "total"} for s, p in polls), "progress polled on A")
        found = {e["text"] for e in ex["entities"].values()}
        check(any("Иванов" in f for f in found), "the director found")

        st, manual = call(a, "/api/entities/manual", {"session_id": ex["session_id"], "text": "Северный ветер",
                                                      "type": "org"})
        check(st == 200 and manual["id"], "manual entity on A")

        statuses = {eid: "confirmed" for eid in ex["entities"]}
        statuses[manual["id"]] = "confirmed"
        # The page posts each occurrence to replace as a mark element, as the reviewer leaves it.
        html = ex["html"].replace("<span ", "<mark ").replace("</span>", "</mark>")
        st, fin = call(b, "/api/finalize", {"html": html, "statuses": statuses, "session_id": ex["session_id"],
                                            "links": {}})
        check(st == 200 and fin["download_id"], "finalize on B")
        check(NAME not in fin["anonymized_html"], "finalized text masks the name")

        st, rel = call(a, "/api/relink", {"html": html, "statuses": statuses, "session_id": ex["session_id"],
                                          "links": {}, "download_id": fin["download_id"]})
        check(st == 200 and rel["download_id"] == fin["download_id"], "relink on A rewrites B's download")
        st, txt = call(a, "/api/download/%s?format=txt" % fin["download_id"], raw=True)
        check(st == 200 and NAME.encode() not in txt and b"[PERSON_" in txt, "TXT downloaded from A")
        st, docx = call(a, "/api/download/%s?format=docx" % fin["download_id"], raw=True)
        with zipfile.ZipFile(io.BytesIO(docx)) as z:
            body = z.read("word/document.xml").decode("utf-8")
        check(st == 200 and "Иванов" not in body and "[PERSON_" in body, "uploaded DOCX rewritten, served by A")

        auth = {"Authorization": "Basic " + base64.b64encode(("admin:" + ADMIN_PASSWORD).encode()).decode()}
        for name, base in (("A", a), ("B", b)):
            st, stats = call(base, "/api/admin/stats?scope=all", headers=auth)
            check(st == 200 and stats["total"] == 1, "admin statistics of %s count the one journal row" % name)

        c.stop_instance("b")
        st, again = call(a, "/api/relink", {"html": html, "statuses": statuses, "session_id": ex["session_id"],
                                            "links": {}, "download_id": fin["download_id"]})
        check(st == 200 and again["download_id"] == fin["download_id"], "A serves the session with B gone")
        st, stats = call(a, "/api/admin/stats?scope=all", headers=auth)
        check(stats["total"] == 1, "relink writes no journal row")
    print("multi-instance test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Deterministic JSON payloads for the benchmark, made from a seeded generator (no files, no network).

Each payload imitates the shape of one well-known JSON corpus without copying it:

- ``twitter-like``: search results of short messages, nested user records, much Japanese text
  mixed with emoji and ASCII (~600 KB of compact JSON);
- ``catalog-like``: an event catalog of large ints, short keys and id-keyed dicts (~1.7 MB);
- ``geometry-like``: polygon rings of ``[lon, lat]`` float pairs, ~100k floats carrying 6 to 15
  significant digits;
- ``small-object``: one dict of eight fields, for the fixed cost of a call;
- ``cjk-records``: 2,000 flat records with short ASCII fields and Japanese titles and bodies;
- ``ints ...``: flat lists of 100,000 ints, one per magnitude class (int_classes);
- ``random-doubles``: a flat list of 100,000 floats from uniformly random bit patterns over the
  accepted range, none integral and none a tie: nearly all need 16 or 17 significant digits,
  the float writer's hardest case.

Every value lies in the set that ``quoril_accel.json_dumps`` accepts (ints in the signed 64-bit
range, floats that are zero or have 1e-4 <= |x| < 1e16, str keys).
"""

from __future__ import annotations

import json
import random
import struct
from collections.abc import Callable, Iterator

SEED = 20240611

# Sizes of the compact JSON text (UTF-8 bytes) that the generators aim for.
TWITTER_TARGET_BYTES = 600_000
CATALOG_TARGET_BYTES = 1_700_000
GEOMETRY_FLOAT_COUNT = 100_000
RANDOM_DOUBLE_COUNT = 100_000

_HIRAGANA = [chr(c) for c in range(0x3041, 0x3097)]
_KATAKANA = [chr(c) for c in range(0x30A1, 0x30FB)]
# A few hundred everyday kanji, typed in by hand; order carries no meaning.
_KANJI = (
    "日本語東京大阪京都北海道沖縄人気今日明日昨日年月時間分週末朝昼夜春夏秋冬天気雨雪風晴"
    "電車駅道路店食事料理飲物茶酒水魚肉野菜果物米麺学校先生学生友達家族父母兄弟姉妹子供"
    "仕事会社社長部長会議電話手紙写真映画音楽歌手紙本新聞雑誌記事情報話題画像動画放送番組"
    "試合選手野球相撲勝負結果最新発表公開限定無料予約販売開始終了参加募集応募当選抽選"
    "好嫌楽悲怒笑泣驚感動心配安心大丈夫本当最高最悪面白可愛綺麗美味不思議残念頑張応援"
    "確認返信質問回答意見感想理由方法問題解決必要重要簡単複雑普通特別自由平和世界地球宇宙"
)
_EMOJI = [chr(c) for c in range(0x1F600, 0x1F64F)] + [
    "\u2764",
    "\u2728",
    "\u2b50",
    "\U0001f389",
    "\U0001f338",
    "\U0001f363",
    "\U0001f44d",
    "\U0001f525",
    "\U0001f4f7",
    "\u2600",
    "\u2614",
    "\U0001f3b5",
    "\U0001f60d",
]
_ASCII_WORDS = [
    "RT",
    "new",
    "live",
    "now",
    "today",
    "free",
    "check",
    "this",
    "out",
    "wow",
    "lol",
    "omg",
    "yes",
    "no",
    "best",
    "love",
    "music",
    "game",
    "photo",
    "news",
    "update",
    "open",
    "event",
    "tokyo",
    "osaka",
    "japan",
    "anime",
    "manga",
    "cafe",
    "ramen",
    "sushi",
    "train",
]
_FIRST_NAMES = ["Aoi", "Haruto", "Yui", "Sota", "Rin", "Kaito", "Mei", "Yuto", "Hina", "Ren"]
_TIME_ZONES = ["Tokyo", "Osaka", "Sapporo", "Irkutsk", "Hawaii", "Seoul", None]
_SOURCES = [
    '<a href="http://twitter.com/download/iphone" rel="nofollow">Twitter for iPhone</a>',
    '<a href="http://twitter.com/download/android" rel="nofollow">Twitter for Android</a>',
    '<a href="https://mobile.twitter.com" rel="nofollow">Mobile Web (M2)</a>',
    "web",
]
_WEEKDAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
_MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


def _japanese(rng: random.Random, length: int) -> str:
    """Mixed kana, kanji, emoji and the odd ASCII word, with an occasional newline or quote."""
    parts: list[str] = []
    size = 0
    while size < length:
        roll = rng.random()
        if roll < 0.35:
            piece = "".join(rng.choices(_HIRAGANA, k=rng.randint(1, 6)))
        elif roll < 0.55:
            piece = "".join(rng.choices(_KATAKANA, k=rng.randint(2, 6)))
        elif roll < 0.80:
            piece = "".join(rng.choices(_KANJI, k=rng.randint(1, 4)))
        elif roll < 0.88:
            piece = "".join(rng.choices(_EMOJI, k=rng.randint(1, 3)))
        elif roll < 0.96:
            piece = " " + rng.choice(_ASCII_WORDS) + " "
        elif roll < 0.98:
            piece = "\n"
        else:
            piece = '"' + "".join(rng.choices(_KATAKANA, k=3)) + '"'
        parts.append(piece)
        size += len(piece)
    return "".join(parts)


def _screen_name(rng: random.Random) -> str:
    name = (
        rng.choice(_FIRST_NAMES).lower()
        + "_"
        + "".join(rng.choices("abcdefghijkmnpqrstuvwxyz", k=4))
    )
    return name + str(rng.randint(0, 999))


def _created_at(rng: random.Random) -> str:
    weekday, month = rng.choice(_WEEKDAYS), rng.choice(_MONTHS)
    day, hour, minute, second = (
        rng.randint(*bounds) for bounds in ((1, 28), (0, 23), (0, 59), (0, 59))
    )
    year = rng.randint(2008, 2014)
    return f"{weekday} {month} {day:02d} {hour:02d}:{minute:02d}:{second:02d} +0000 {year}"


def _color(rng: random.Random) -> str:
    return f"{rng.randrange(1 << 24):06X}"


def _user(rng: random.Random) -> dict:
    user_id = rng.randrange(10**6, 3 * 10**9)
    screen_name = _screen_name(rng)
    has_url = rng.random() < 0.3
    return {
        "id": user_id,
        "id_str": str(user_id),
        "name": _japanese(rng, rng.randint(2, 10)),
        "screen_name": screen_name,
        "location": _japanese(rng, rng.randint(0, 8)),
        "description": _japanese(rng, rng.randint(10, 90)),
        "url": "http://t.co/" + "".join(rng.choices("ABCDEFGHabcdefgh0123456789", k=10))
        if has_url
        else None,
        "entities": {"description": {"urls": []}},
        "protected": False,
        "followers_count": rng.randint(0, 50_000),
        "friends_count": rng.randint(0, 5_000),
        "listed_count": rng.randint(0, 300),
        "created_at": _created_at(rng),
        "favourites_count": rng.randint(0, 20_000),
        "utc_offset": rng.choice([32400, -36000, None]),
        "time_zone": rng.choice(_TIME_ZONES),
        "geo_enabled": rng.random() < 0.3,
        "verified": False,
        "statuses_count": rng.randint(1, 200_000),
        "lang": "ja",
        "contributors_enabled": False,
        "is_translator": False,
        "is_translation_enabled": False,
        "profile_background_color": _color(rng),
        "profile_background_image_url": "http://abs.twimg.com/images/themes/theme1/bg.png",
        "profile_background_tile": rng.random() < 0.2,
        "profile_image_url": "http://pbs.twimg.com/profile_images/{}/{}_normal.jpeg".format(
            rng.randrange(10**17, 10**18), "".join(rng.choices("abcdefghijkmnop0123456789", k=8))
        ),
        "profile_link_color": _color(rng),
        "profile_sidebar_border_color": _color(rng),
        "profile_sidebar_fill_color": _color(rng),
        "profile_text_color": _color(rng),
        "profile_use_background_image": True,
        "default_profile": rng.random() < 0.5,
        "default_profile_image": False,
        "following": False,
        "follow_request_sent": False,
        "notifications": False,
    }


def _status(rng: random.Random, depth: int = 0) -> dict:
    status_id = rng.randrange(5 * 10**17, 6 * 10**17)
    text = _japanese(rng, rng.randint(20, 120))
    hashtags = [
        {"text": _japanese(rng, rng.randint(2, 6)), "indices": sorted(rng.sample(range(140), 2))}
        for _ in range(rng.choice([0, 0, 1, 2]))
    ]
    mentions = []
    for _ in range(rng.choice([0, 1, 1, 2])):
        mention_id = rng.randrange(10**6, 3 * 10**9)
        mentions.append(
            {
                "screen_name": _screen_name(rng),
                "name": _japanese(rng, rng.randint(2, 8)),
                "id": mention_id,
                "id_str": str(mention_id),
                "indices": sorted(rng.sample(range(140), 2)),
            }
        )
    urls = [
        {
            "url": "http://t.co/" + "".join(rng.choices("ABCDEFGHabcdefgh0123456789", k=10)),
            "expanded_url": "http://example.jp/"
            + rng.choice(_ASCII_WORDS)
            + "/"
            + str(rng.randint(1, 99999)),
            "display_url": "example.jp/" + rng.choice(_ASCII_WORDS) + "\u2026",
            "indices": sorted(rng.sample(range(140), 2)),
        }
        for _ in range(rng.choice([0, 0, 1]))
    ]
    status: dict = {
        "metadata": {"result_type": "recent", "iso_language_code": "ja"},
        "created_at": _created_at(rng),
        "id": status_id,
        "id_str": str(status_id),
        "text": text,
        "source": rng.choice(_SOURCES),
        "truncated": False,
        "in_reply_to_status_id": None,
        "in_reply_to_status_id_str": None,
        "in_reply_to_user_id": None,
        "in_reply_to_user_id_str": None,
        "in_reply_to_screen_name": None,
        "user": _user(rng),
        "geo": None,
        "coordinates": None,
        "place": None,
        "contributors": None,
        "retweet_count": rng.randint(0, 5000),
        "favorite_count": rng.randint(0, 5000),
        "entities": {"hashtags": hashtags, "symbols": [], "urls": urls, "user_mentions": mentions},
        "favorited": False,
        "retweeted": False,
        "lang": "ja",
    }
    if depth == 0 and rng.random() < 0.3:
        status["retweeted_status"] = _status(rng, depth + 1)
    return status


def _compact_size(value: object) -> int:
    return len(json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode())


def twitter_like(seed: int = SEED) -> dict:
    """Search results: ~600 KB, nested objects, much non-ASCII text, ids as large ints."""
    rng = random.Random(seed)
    statuses: list[dict] = []
    size = 0
    while size < TWITTER_TARGET_BYTES:
        status = _status(rng)
        statuses.append(status)
        size += _compact_size(status) + 1
    max_id = max(status["id"] for status in statuses)
    return {
        "statuses": statuses,
        "search_metadata": {
            "completed_in": 0.087,
            "max_id": max_id,
            "max_id_str": str(max_id),
            "next_results": f"?max_id={max_id}&q=%E4%B8%80&count=100&include_entities=1",
            "query": "%E4%B8%80",
            "refresh_url": f"?since_id={max_id}&q=%E4%B8%80&include_entities=1",
            "count": len(statuses),
            "since_id": 0,
            "since_id_str": "0",
        },
    }


_VENUES = {
    "PLEYEL_PLEYEL": "Salle Pleyel",
    "ODEON_ODEON": "Odéon",
    "CHATELET_MAIN": "Théâtre du Châtelet",
    "BASTILLE_OPERA": "Opéra Bastille",
}
_AREA_WORDS = ["Parterre", "Balcon", "Loge", "Arrière-scène", "Corbeille", "Galerie", "Fosse"]
_AREA_SIDES = ["central", "jardin", "cour", "haut", "bas"]
_EVENT_WORDS = ["Tour", "Concert", "Récital", "Quartet", "Orchestra", "Symphony", "Live", "Gala"]


def catalog_like(seed: int = SEED + 1) -> dict:
    """Event catalog: ~1.7 MB, mostly large ints and short keys, dicts keyed by id strings."""
    rng = random.Random(seed)

    def new_id() -> int:
        return rng.randrange(100_000_000, 400_000_000)

    area_ids = [new_id() for _ in range(40)]
    sub_category_ids = [new_id() for _ in range(6)]
    seat_category_ids = [new_id() for _ in range(60)]
    topic_ids = [new_id() for _ in range(30)]
    sub_topic_ids = [new_id() for _ in range(20)]
    catalog: dict = {
        "areaNames": {
            str(area): f"{rng.choice(_AREA_WORDS)} {rng.choice(_AREA_SIDES)}" for area in area_ids
        },
        "audienceSubCategoryNames": {
            str(i): rng.choice(["Abonné", "Public", "Jeune", "Senior"]) for i in sub_category_ids
        },
        "blockNames": {},
        "events": {},
        "performances": [],
        "seatCategoryNames": {
            str(i): f"Catégorie {n % 9 + 1}" for n, i in enumerate(seat_category_ids)
        },
        "subTopicNames": {str(i): rng.choice(_EVENT_WORDS) for i in sub_topic_ids},
        "subjectNames": {},
        "topicNames": {
            str(i): rng.choice(_EVENT_WORDS) + " " + rng.choice(_EVENT_WORDS) for i in topic_ids
        },
        "topicSubTopics": {str(i): rng.sample(sub_topic_ids, rng.randint(1, 4)) for i in topic_ids},
        "venueNames": dict(_VENUES),
    }
    size = _compact_size(catalog)
    start = 1_372_701_600_000
    while size < CATALOG_TARGET_BYTES:
        event_id = new_id()
        event = {
            "description": None,
            "id": event_id,
            "logo": f"/images/UE0AAAAA{rng.randrange(1 << 32):08X}" if rng.random() < 0.4 else None,
            "name": f"{rng.choice(_EVENT_WORDS)} {rng.choice(_EVENT_WORDS)}",
            "subTopicIds": rng.sample(sub_topic_ids, rng.randint(1, 4)),
            "subjectCode": None,
            "subtitle": None,
            "topicIds": rng.sample(topic_ids, rng.randint(1, 3)),
        }
        catalog["events"][str(event_id)] = event
        size += _compact_size(event) + len(str(event_id)) + 4
        for _ in range(rng.randint(1, 4)):
            categories = rng.sample(seat_category_ids, rng.randint(1, 5))
            performance = {
                "eventId": event_id,
                "id": new_id(),
                "logo": event["logo"],
                "name": event["name"] if rng.random() < 0.2 else None,
                "prices": [
                    {
                        "amount": rng.randrange(5_000, 200_000, 50),
                        "audienceSubCategoryId": rng.choice(sub_category_ids),
                        "seatCategoryId": category,
                    }
                    for category in categories
                ],
                "seatCategories": [
                    {
                        "areas": [
                            {"areaId": area, "blockIds": []}
                            for area in rng.sample(area_ids, rng.randint(1, 8))
                        ],
                        "seatCategoryId": category,
                    }
                    for category in categories
                ],
                "seatMapImage": None,
                "start": start + rng.randrange(0, 400) * 86_400_000,
                "venueCode": rng.choice(list(_VENUES)),
            }
            catalog["performances"].append(performance)
            size += _compact_size(performance) + 1
    return catalog


def _coordinate(rng: random.Random, value: float) -> float:
    """`value` rounded to 6..15 significant digits, as survey data tends to carry."""
    return float(f"{value:.{rng.randint(6, 15)}g}")


def geometry_like(seed: int = SEED + 2) -> dict:
    """Polygon rings as random walks of [lon, lat] pairs: ~100k floats, all in range."""
    rng = random.Random(seed)
    rings: list[list[list[float]]] = []
    count = 0
    while count < GEOMETRY_FLOAT_COUNT:
        length = min(rng.randint(20, 3000), (GEOMETRY_FLOAT_COUNT - count + 1) // 2)
        lon = rng.uniform(-140.0, -53.0)
        lat = rng.uniform(42.0, 82.0)
        ring = []
        for _ in range(length):
            lon = min(-52.5, max(-141.0, lon + rng.gauss(0.0, 0.01)))
            lat = min(83.0, max(41.5, lat + rng.gauss(0.0, 0.01)))
            ring.append([_coordinate(rng, lon), _coordinate(rng, lat)])
        ring.append(list(ring[0]))
        rings.append(ring)
        count += 2 * len(ring)
    return {
        "type": "FeatureCollection",
        "features": [
            {
                "type": "Feature",
                "properties": {"name": "Région synthétique"},
                "geometry": {"type": "Polygon", "coordinates": rings},
            }
        ],
    }


def small_object() -> dict:
    """One record of eight fields: the fixed cost of a call, not of a walk."""
    return {
        "id": 48213,
        "name": "sensor-7",
        "kind": "temp",
        "value": 21.375,
        "ok": True,
        "note": None,
        "tags": ["a", "bb", "ccc"],
        "seq": 1024,
    }


def _may_tie(x: float) -> bool:
    """Whether the exact value of x ends in a 5 one place after repr's last digit: only then
    can two shortest digit strings be equally near (where json_dumps takes the larger and the
    others the even one)."""
    text = repr(x)
    fraction_digits = len(text) - text.index(".") - 1
    return x.as_integer_ratio()[1] == 1 << (fraction_digits + 1)


def random_doubles(seed: int = SEED + 3) -> list[float]:
    """Uniformly random bit patterns from 0.0001 up to 1e16 with a random sign; integral values
    (they take the integer path) and possible ties (so that every contender writes the same
    text) are left out."""
    rng = random.Random(seed)
    low, high = (struct.unpack("<Q", struct.pack("<d", x))[0] for x in (1e-4, 1e16))
    values: list[float] = []
    while len(values) < RANDOM_DOUBLE_COUNT:
        x = struct.unpack("<d", struct.pack("<Q", rng.randrange(low, high)))[0]
        if x != int(x) and not _may_tie(x):
            values.append(-x if rng.random() < 0.5 else x)
    return values


CJK_RECORD_COUNT = 2_000
INT_CLASS_COUNT = 100_000


def cjk_records(seed: int = SEED + 4) -> list[dict]:
    """2,000 flat records of a few short ASCII fields and two fields of Japanese text (a title
    of 8-30 characters and a body of 40-200), as a listing endpoint returns them."""
    rng = random.Random(seed)
    return [
        {
            "id": 100_000 + i,
            "user": _screen_name(rng),
            "title": _japanese(rng, rng.randint(8, 30)),
            "body": _japanese(rng, rng.randint(40, 200)),
            "likes": rng.randint(0, 5000),
            "pinned": rng.random() < 0.05,
        }
        for i in range(CJK_RECORD_COUNT)
    ]


def _log_uniform_int(rng: random.Random) -> int:
    magnitude = min(int(2 ** rng.uniform(0, 63)), 2**63 - 1)
    return -magnitude if rng.random() < 0.5 else magnitude


def int_classes(seed: int = SEED + 5) -> dict[str, list[int]]:
    """Flat lists of 100,000 ints by magnitude: the interpreter's shared small ints (-5 to 256),
    three digits, four digits, 12 digits of either sign, log-uniform magnitudes of either sign
    over the whole signed 64-bit range, and ints within 10^6 of either end of that range."""
    rng = random.Random(seed)
    n = INT_CLASS_COUNT
    return {
        "ints -5..256": [rng.randint(-5, 256) for _ in range(n)],
        "ints 257..999": [rng.randint(257, 999) for _ in range(n)],
        "ints 1,000..9,999": [rng.randint(1000, 9999) for _ in range(n)],
        "ints ±10^11..10^12": [rng.choice((-1, 1)) * rng.randint(10**11, 10**12) for _ in range(n)],
        "ints log-uniform ±": [_log_uniform_int(rng) for _ in range(n)],
        "ints near ±2^63": [
            rng.choice((2**63 - 1 - rng.randint(0, 10**6), -(2**63) + rng.randint(0, 10**6)))
            for _ in range(n)
        ],
    }


GENERATORS: dict[str, Callable[[], object]] = {
    "twitter-like": twitter_like,
    "catalog-like": catalog_like,
    "geometry-like": geometry_like,
    "small-object": small_object,
    "random-doubles": random_doubles,
    "cjk-records": cjk_records,
}


def generate() -> dict[str, object]:
    """All payloads by name, in table order: the generators', then the int classes."""
    return {name: make() for name, make in GENERATORS.items()} | int_classes()


def iter_floats(value: object) -> Iterator[float]:
    """Every float in `value`, in the order a depth-first walk meets them."""
    if type(value) is float:
        yield value
    elif isinstance(value, dict):
        for item in value.values():
            yield from iter_floats(item)
    elif isinstance(value, (list, tuple)):
        for item in value:
            yield from iter_floats(item)


def float_in_range(value: float) -> bool:
    return value == 0.0 or 1e-4 <= abs(value) < 1e16

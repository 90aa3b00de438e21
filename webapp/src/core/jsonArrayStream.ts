// A JSON array read as its text arrives (a streamed answer): each piece of text is pushed as it
// comes and the reader hands back the elements completed so far, parsed in one JSON.parse per
// piece, so that a long list can be shown from its first part on. `null` reads as no elements.
//
//   const reader = new JsonArrayReader<Person>();
//   for (const piece of pieces) show(reader.push(piece));
//   show(reader.end()); // throws when the text stopped short of the array's end
//
// Objects and arrays are handed out as soon as they are complete; other elements (numbers,
// strings) with the array's end. Bad JSON throws a SyntaxError.

const enum Stage {
  Before,
  Inside,
  After,
}

function isSpace(c: number): boolean {
  return c === 32 || c === 10 || c === 13 || c === 9;
}

export class JsonArrayReader<T = unknown> {
  /** The text not handed out yet: from just after the last element handed (or from the start). */
  private text = '';
  /** Where the scan goes on in `text`. */
  private scan = 0;
  /** Where the elements not handed out yet begin in `text` (after the array's opening bracket). */
  private from = 0;
  /** Open brackets of the element being read. */
  private depth = 0;
  private inString = false;
  private stage = Stage.Before;

  /** Adds the next piece of the text; answers the elements it completed. */
  push(piece: string): T[] {
    const s = (this.text += piece);
    const n = s.length;
    let i = this.scan;
    if (this.stage === Stage.Before) {
      while (i < n && isSpace(s.charCodeAt(i))) i++;
      if (i === n) return this.keep(i, []);
      if (s.charCodeAt(i) === 91) {
        this.stage = Stage.Inside;
        this.from = ++i;
      } else if (n - i < 4) {
        if (!'null'.startsWith(s.slice(i))) throw new SyntaxError('not a JSON array');
        return this.keep(this.scan, []);
      } else if (s.startsWith('null', i)) {
        this.stage = Stage.After;
        i += 4;
      } else throw new SyntaxError('not a JSON array');
    }
    let last = -1; // just past the last element completed in this piece
    let close = -1; // the array's closing bracket
    while (this.stage === Stage.Inside && i < n) {
      if (this.inString) {
        const q = s.indexOf('"', i);
        if (q < 0) {
          i = n;
          break;
        }
        let slashes = 0;
        for (let b = q - 1; s.charCodeAt(b) === 92; b--) slashes++;
        i = q + 1;
        if (slashes % 2 === 0) this.inString = false;
        continue;
      }
      const c = s.charCodeAt(i++);
      if (c === 34) this.inString = true;
      else if (c === 123 || c === 91) this.depth++;
      else if (c === 125 || c === 93) {
        if (this.depth === 0) {
          if (c !== 93) throw new SyntaxError('unexpected "}" in a JSON array');
          close = i - 1;
          this.stage = Stage.After;
        } else if (--this.depth === 0) last = i;
      }
    }
    const end = close >= 0 ? close : last;
    if (end < 0) return this.keep(i, []);
    const out = this.parse(s.slice(this.from, end));
    this.text = s.slice(end);
    this.scan = i - end;
    this.from = 0;
    return out;
  }

  /** The end of the text: answers what is left, or throws when the array is not complete. */
  end(): T[] {
    const rest = this.stage === Stage.After ? this.text.slice(this.scan) : '';
    if (this.stage !== Stage.After) throw new SyntaxError('unexpected end of JSON input');
    if (rest.trim() !== '') throw new SyntaxError('unexpected text after a JSON array');
    return [];
  }

  private keep(scan: number, out: T[]): T[] {
    this.scan = scan;
    return out;
  }

  /** The elements in `body` (elements and the commas between them, perhaps one leading comma). */
  private parse(body: string): T[] {
    let k = 0;
    while (k < body.length && isSpace(body.charCodeAt(k))) k++;
    if (body.charCodeAt(k) === 44) k++;
    const list = k < body.length ? body.slice(k) : '';
    return list.trim() ? (JSON.parse(`[${list}]`) as T[]) : [];
  }
}

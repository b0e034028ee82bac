// Records exchanged with the service, with the service's JSON keys.
export interface Notification {
  seq: number;
  format: string;
  title: string;
  body: string;
  sound?: string;
  at: string;
}

export interface Session {
  id: string;
  title: string;
  description: string;
  command: string;
  work_dir: string;
  env_vars: string;
  group_id: string;
  kind: string;
  url: string;
  status: string;
  notes: string;
  pid: number;
  sort_order: number;
  created_at: string;
  updated_at: string;
  last_active: string;
  last_output: string;
  notify?: Notification;
  /** Page title reported by the desktop shell; kept in memory only. */
  liveTitle?: string;
}

export interface Group {
  id: string;
  name: string;
  description: string;
  color: string;
  work_dir: string;
  env_vars: string;
  sort_order: number;
  created_at: string;
}

export interface Layout {
  id: string;
  name: string;
  cols: number;
  rows: number;
  slots: string;
  template: string;
  sort_order: number;
  created_at: string;
}

export interface Snippet {
  id: string;
  title: string;
  description: string;
  instructions: string;
  sort_order: number;
  created_at: string;
}
